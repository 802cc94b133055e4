#include "wrenpatch/rate_limit.hpp"

#include <algorithm>
#include <cstddef>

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

std::optional<std::uint64_t> parse_rate(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        unit = std::uint64_t{1} << 10;
        break;
      case 'm':
      case 'M':
        unit = std::uint64_t{1} << 20;
        break;
      case 'g':
      case 'G':
        unit = std::uint64_t{1} << 30;
        break;
      default:
        break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view part) {
    return std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  // "1.", ".5" and "." are not numbers here; neither is a second point.
  if (whole.empty() || !digits(whole) || !digits(fraction) ||
      (point != std::string_view::npos && fraction.empty())) {
    return std::nullopt;
  }
  // Digits beyond these cannot change the result for any value up to the limit.
  constexpr std::size_t kMostDigits = 18;
  std::size_t leading = whole.find_first_not_of('0');
  if (leading == std::string_view::npos) leading = whole.size();
  if (whole.size() - leading > kMostDigits) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : whole) value = value * 10 + static_cast<unsigned>(c - '0');
  value *= unit;
  unsigned __int128 part = 0;
  unsigned __int128 scale = 1;
  for (char c : fraction.substr(0, kMostDigits)) {
    part = part * 10 + static_cast<unsigned>(c - '0');
    scale *= 10;
  }
  value += part * unit / scale;
  if (value > kMaxRate) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

}  // namespace wrenpatch
