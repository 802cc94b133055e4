#include "wrenpatch/rate_limit.hpp"

#include <algorithm>

namespace wrenpatch {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// How long `bytes` take at `rate` bytes per second, in nanoseconds (no overflow for any sizes a
// transfer hands over, and at most about 290 years).
std::int64_t cost_of(std::uint64_t bytes, std::uint64_t rate) {
  const unsigned __int128 nanos =
      static_cast<unsigned __int128>(bytes) * kNanosPerSecond / rate;
  constexpr auto kMax = static_cast<unsigned __int128>(INT64_MAX / 4);
  return static_cast<std::int64_t>(std::min(nanos, kMax));
}

}  // namespace

void RateLimit::set(std::uint64_t bytes_per_second) {
  rate_.store(bytes_per_second, std::memory_order_relaxed);
  arrival_.store(0, std::memory_order_relaxed);
  setting_.fetch_add(1, std::memory_order_acq_rel);
}

RateLimit::Turn RateLimit::take(std::uint64_t bytes, SteadyTime now) {
  Turn turn{.ready = now, .setting = setting_.load(std::memory_order_acquire)};
  const std::uint64_t rate = rate_.load(std::memory_order_relaxed);
  if (rate == 0 || bytes == 0) return turn;
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t cost = cost_of(bytes, rate);
  std::int64_t arrival = arrival_.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    // A bucket that has been idle (or is fresh) counts from now: unused time is not saved up
    // beyond the burst.
    next = std::max(arrival, at) + cost;
  } while (!arrival_.compare_exchange_weak(arrival, next, std::memory_order_relaxed));
  const std::int64_t burst = std::chrono::nanoseconds(kRateBurst).count();
  turn.ready = SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(
      std::chrono::nanoseconds(next - burst)));
  return turn;
}

}  // namespace wrenpatch
