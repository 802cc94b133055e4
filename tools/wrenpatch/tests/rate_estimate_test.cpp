// The progress bar's rate and time left, over made-up report times.
#include "rate_estimate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using wrenpatch_cli::RateEstimate;
using wrenpatch_cli::time_left_text;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1 << 20;

// Reports four times a second for `seconds`, `per_second` in all each second; gives the rate at
// the end of every second (-1 while none is known).
std::vector<double> flow(RateEstimate& estimate, RateEstimate::Clock::time_point& now,
                         std::uint64_t& done, int seconds, std::uint64_t per_second) {
  std::vector<double> rates;
  for (int i = 0; i < seconds * 4; ++i) {
    now += 250ms;
    done += per_second / 4;
    estimate.add(now, done);
    if (i % 4 == 3) rates.push_back(estimate.rate().value_or(-1));
  }
  return rates;
}

TEST(RateEstimate, HiddenAtFirstThenSteadyThenFollowsASlowDown) {
  RateEstimate estimate;
  RateEstimate::Clock::time_point now{};
  // What the first report already counts is no speed.
  std::uint64_t done = 1500 * MiB;
  estimate.start(now, done);
  const auto first = flow(estimate, now, done, 3, 10 * MiB);
  EXPECT_EQ(first, (std::vector<double>{-1, -1, 10.0 * MiB}));
  EXPECT_DOUBLE_EQ(*estimate.seconds_left(2000 * MiB), 47.0);

  // Uneven reports (small and large in turn, a second apart) keep the rate near their mean.
  for (int i = 0; i < 12; ++i) {
    now += 1s;
    done += (i % 2 ? 15 : 5) * MiB;
    estimate.add(now, done);
    EXPECT_NEAR(*estimate.rate() / MiB, 10, 1) << i;
  }

  // A slow-down: the rate falls every second and reaches the new pace.
  const auto slow = flow(estimate, now, done, 30, 2 * MiB);
  for (std::size_t i = 1; i < slow.size(); ++i) EXPECT_LE(slow[i], slow[i - 1]) << i;
  EXPECT_GT(slow.front() / MiB, 5);
  EXPECT_NEAR(slow.back() / MiB, 2, 0.05);

  // A count from a slower worker below the highest adds nothing; the end leaves nothing to say.
  estimate.add(now + 1s, done - MiB);
  EXPECT_LT(*estimate.rate() / MiB, 2);
  EXPECT_EQ(estimate.seconds_left(done), std::nullopt);

  // A new phase starts its own estimate.
  estimate.start(now, 0);
  EXPECT_EQ(estimate.rate(), std::nullopt);
  EXPECT_EQ(estimate.seconds_left(100), std::nullopt);
}

TEST(RateEstimate, TimeLeftReadsAsAPersonWouldSayIt) {
  const std::vector<std::pair<double, const char*>> cases = {
      {0.4, "about 5 s left"},          {40, "about 40 s left"},
      {41, "about 45 s left"},          {55, "about 55 s left"},
      {56, "about 1 min left"},         {170, "about 3 min left"},
      {3569, "about 59 min left"},      {3590, "about 1 h left"},
      {4800, "about 1 h 20 min left"},  {6600, "about 1 h 50 min left"},
      {6900, "about 2 h left"},         {90000, "about 25 h left"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(time_left_text(seconds), text) << seconds;
}

}  // namespace
