// A download speed limit shared by every transfer that is given it: all the connections of one
// Patcher (or of several), together never faster than the limit on average.
//
// It is a token bucket kept as one "theoretical arrival time": each piece of a body that arrives
// moves that time on by the piece's size at the limit, and the receiver waits until the time is
// no more than `kRateBurst` ahead of now before it reads on. Whatever a receiver waits for, the
// bytes of any span of time stay within the limit over that span plus the burst (and the pieces
// that the receivers are holding at its ends).
//
// Thread-safety: every call may be made from any thread at any time (atomics, no locks); `set`
// takes effect for the transfers that are running at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wrenpatch {

// The most that a receiver may be ahead of the limit: after a pause, this much of the limit's
// bytes pass without waiting.
inline constexpr std::chrono::milliseconds kRateBurst{100};

class RateLimit {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Bytes per second; 0 is no limit.
  explicit RateLimit(std::uint64_t bytes_per_second = 0) : rate_(bytes_per_second) {}
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Changes the limit (0: none). Receivers that are waiting count their pieces again at the new
  // limit, and the bucket starts afresh: nothing owed at the old limit is carried over.
  void set(std::uint64_t bytes_per_second);
  std::uint64_t bytes_per_second() const { return rate_.load(std::memory_order_relaxed); }

  // A receiver's turn: when it may read on, and the setting it was counted at.
  struct Turn {
    SteadyTime ready;
    std::uint64_t setting = 0;
  };
  // Counts `bytes` that have just arrived at `now` (a steady clock's reading; all callers of one
  // limit read the same clock). `ready` is `now` or earlier when the receiver need not wait.
  Turn take(std::uint64_t bytes, SteadyTime now);
  // Whether `set` was called after the turn's setting was read: a waiting receiver then takes its
  // bytes again.
  bool changed_since(const Turn& turn) const {
    return setting_.load(std::memory_order_acquire) != turn.setting;
  }

 private:
  std::atomic<std::uint64_t> rate_;
  // Bumped by every `set`.
  std::atomic<std::uint64_t> setting_{0};
  // The theoretical arrival time, in nanoseconds of the steady clock's epoch; 0 when the bucket is
  // fresh (the next piece counts from its own arrival).
  std::atomic<std::int64_t> arrival_{0};
};

// The largest limit that `parse_rate` reads (1 TiB/s; anything near it is no limit in practice).
inline constexpr std::uint64_t kMaxRate = std::uint64_t{1} << 40;

// A limit as people write it: a number of bytes per second, with a decimal part if wanted, and an
// optional suffix K, M or G (either case) for 1024, 1024^2 or 1024^3 bytes: "500K", "1.5M", "2g".
// A fraction of a byte is dropped. "0" is no limit. Nothing when the text is anything else
// (empty, a sign, an exponent, spaces, another suffix) or more than kMaxRate.
std::optional<std::uint64_t> parse_rate(std::string_view text);

}  // namespace wrenpatch
