// What both HTTP clients (the engine's and the launcher updater's) hold a request to, in one place
// and without libcurl's types: the process-wide set-up, which plain-http addresses count as this
// machine, and the rules that give up on a transfer that is too slow or too long.
//
// The rules are plain arithmetic on the times and byte counts that a client feeds them from its
// transfer callbacks, read from whatever steady clock the client runs on (the engine's tests give
// it one of their own). A client decides when a rule starts counting and what its failure text is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wrenpatch::http {

using SteadyTime = std::chrono::steady_clock::time_point;

// Process-wide libcurl set-up (curl_global_init), done once however often it is called. Every
// client calls it before its first request; a program that starts threads calls it first.
void global_http_init();

// Whether `url` is plain http to this machine (127.0.0.1, localhost or [::1], any port, the scheme
// and host in any case): the only plain-http address that either client accepts, for local tests.
bool is_loopback_http(std::string_view url);

// No byte at all for longer than `limit` (the time since the last `touch`). A zero limit never
// passes.
class IdleBound {
 public:
  IdleBound() = default;
  explicit IdleBound(std::chrono::milliseconds limit) : limit_(limit) {}
  void touch(SteadyTime now) { last_ = now; }
  bool passed(SteadyTime now) const { return limit_.count() > 0 && now - last_ > limit_; }

 private:
  std::chrono::milliseconds limit_{0};
  SteadyTime last_{};
};

// The slow-transfer rule: at least `min_bytes` must arrive in each `window`, windows following one
// another from the last `restart`. A zero window sets no rule.
class RateFloor {
 public:
  RateFloor() = default;
  RateFloor(std::chrono::milliseconds window, std::uint64_t min_bytes)
      : window_(window), min_bytes_(min_bytes) {}
  std::chrono::milliseconds window() const { return window_; }
  void restart(SteadyTime now) {
    start_ = now;
    bytes_ = 0;
  }
  void add(std::uint64_t bytes) { bytes_ += bytes; }
  // False once a whole window has passed with fewer than `min_bytes`; a window that passed with
  // enough starts the next one at `now`.
  bool holds(SteadyTime now);

 private:
  std::chrono::milliseconds window_{0};
  std::uint64_t min_bytes_ = 0;
  SteadyTime start_{};
  std::uint64_t bytes_ = 0;
};

// The bytes that `bytes_per_second` brings in `window` (rounded down).
std::uint64_t bytes_in(std::uint64_t bytes_per_second, std::chrono::milliseconds window);

// An overall time budget that grows with the size of what is downloaded: the request must end
// within `base` plus the body's size at `bytes_per_second`. The size is the Content-Length when the
// server sends one; without it the budget grows with the bytes received, so the download must keep
// up that rate once `base` has passed. With a known size the request is also given up as soon as,
// from `warmup` on, the average rate since its start would make it end past its budget: a server
// that trickles is not waited for to the end. A zero `base` sets no budget.
struct TimeBudget {
  std::chrono::milliseconds base{0};
  std::uint64_t bytes_per_second = 0;
  std::chrono::milliseconds warmup{0};
};

// One request's budget, counted from `started` (its redirects included).
class BudgetWatch {
 public:
  BudgetWatch() = default;
  BudgetWatch(TimeBudget budget, SteadyTime started) : budget_(budget), started_(started) {}
  bool is_set() const { return budget_.base.count() > 0; }
  // What is left of the budget at `now`, with `received` of `total` bytes in (`total` 0: not
  // known); nothing once it is spent, and then `why_spent` says why, for a person ("it did not end
  // within the 2 s that 1.0 MB may take").
  std::optional<std::chrono::milliseconds> left(SteadyTime now, std::uint64_t received,
                                                std::uint64_t total);
  const std::string& why_spent() const { return why_spent_; }

 private:
  TimeBudget budget_;
  SteadyTime started_{};
  std::string why_spent_;
};

}  // namespace wrenpatch::http
