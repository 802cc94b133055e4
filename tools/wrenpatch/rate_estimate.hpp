// The rate of one phase of long work and the time it has left, as the progress bar shows them
// (the launcher's page estimates them the same way).
//
// Reports come from several workers and in bursts, so the rate is not the last report's pace but
// an exponentially weighted one: sampled at most every half second, each sample weighted by the
// time it covers against a time constant of five seconds. A slow-down shows within seconds, a
// single large report does not make the time left jump. Nothing is known for a phase's first three
// seconds, and what its first report already counts (bytes kept from an earlier run) is no speed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace wrenpatch_cli {

class RateEstimate {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kSample{500};
  static constexpr std::chrono::milliseconds kTimeConstant{5000};
  static constexpr std::chrono::milliseconds kWarmUp{3000};

  // A new phase: its first report.
  void start(Clock::time_point now, std::uint64_t done) {
    start_ = sampled_at_ = now;
    sampled_done_ = done_ = done;
    rate_.reset();
  }

  // A later report (counts below the highest seen, from a slower worker, add nothing).
  void add(Clock::time_point now, std::uint64_t done) {
    if (done > done_) done_ = done;
    sample(now);
  }

  // Units per second, once the phase has run long enough to say.
  std::optional<double> rate() const {
    if (!rate_ || sampled_at_ - start_ < kWarmUp) return std::nullopt;
    return rate_;
  }

  // Seconds left to `total`, when the rate is known and above nothing.
  std::optional<double> seconds_left(std::uint64_t total) const {
    const auto per_second = rate();
    if (!per_second || *per_second <= 0 || done_ >= total) return std::nullopt;
    return static_cast<double>(total - done_) / *per_second;
  }

 private:
  void sample(Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - sampled_at_).count();
    if (now - sampled_at_ < kSample) return;
    const double instant = static_cast<double>(done_ - sampled_done_) / elapsed;
    const double weight =
        1 - std::exp(-elapsed / std::chrono::duration<double>(kTimeConstant).count());
    rate_ = rate_ ? *rate_ + weight * (instant - *rate_) : instant;
    sampled_at_ = now;
    sampled_done_ = done_;
  }

  Clock::time_point start_{};
  Clock::time_point sampled_at_{};
  std::uint64_t sampled_done_ = 0;
  std::uint64_t done_ = 0;
  std::optional<double> rate_;
};

// The time left as a person would say it: "about 40 s left" (to five seconds under a minute),
// "about 3 min left" (whole minutes under an hour), "about 1 h 20 min left" (ten minutes beyond).
inline std::string time_left_text(double seconds) {
  if (seconds <= 55) {
    const long rounded = std::max(5L, static_cast<long>(std::ceil(seconds / 5)) * 5);
    return "about " + std::to_string(rounded) + " s left";
  }
  if (seconds < 3570) {
    return "about " + std::to_string(std::max(1L, std::lround(seconds / 60))) + " min left";
  }
  const long tens = std::lround(seconds / 600);
  const long minutes = (tens % 6) * 10;
  return "about " + std::to_string(tens / 6) + " h" +
         (minutes != 0 ? " " + std::to_string(minutes) + " min" : "") + " left";
}

}  // namespace wrenpatch_cli
