// The download speed limit: the bucket's arithmetic on given times, and transfers from the
// loopback server that keep to one limit together, follow a change at once and still stop.
#include "wrenpatch/rate_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_server.hpp"
#include "support/test_util.hpp"
#include "wrenpatch/patcher.hpp"

namespace wrenpatch {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

const Steady::time_point kStart{std::chrono::hours(5)};

TEST(RateLimitTest, TurnsFollowTheLimitWithinTheBurst) {
  struct Take {
    milliseconds at;        // since kStart
    std::uint64_t bytes;
    milliseconds ready;     // since kStart
  };
  struct Case {
    const char* name;
    std::uint64_t rate;
    std::vector<Take> takes;
  };
  const std::vector<Case> cases = {
      {"no limit", 0, {{milliseconds(0), 1'000'000, milliseconds(0)}}},
      // 1000 B/s: each byte is a millisecond; the first 100 ms are the burst.
      {"within the burst",
       1000,
       {{milliseconds(0), 50, milliseconds(-50)}, {milliseconds(0), 50, milliseconds(0)}}},
      {"beyond the burst",
       1000,
       {{milliseconds(0), 400, milliseconds(300)}, {milliseconds(300), 200, milliseconds(500)}}},
      // Pieces from several receivers queue one behind the other.
      {"receivers queue",
       1000,
       {{milliseconds(0), 300, milliseconds(200)},
        {milliseconds(10), 300, milliseconds(500)},
        {milliseconds(20), 300, milliseconds(800)}}},
      // Time left unused is not saved up beyond the burst.
      {"after a pause",
       1000,
       {{milliseconds(0), 200, milliseconds(100)}, {milliseconds(5000), 200, milliseconds(5100)}}},
      {"fast limit", 64 * 1024 * 1024, {{milliseconds(0), 64 * 1024 * 1024, milliseconds(900)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimit limit(c.rate);
    for (const Take& take : c.takes) {
      const auto turn = limit.take(take.bytes, kStart + take.at);
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(turn.ready - kStart), take.ready);
      EXPECT_FALSE(limit.changed_since(turn));
    }
  }
}

TEST(RateLimitTest, ChangingTheLimitStartsAfresh) {
  RateLimit limit(1000);
  const auto owed = limit.take(10'000, kStart);  // ten seconds at 1000 B/s
  EXPECT_EQ(owed.ready, kStart + milliseconds(9'900));
  limit.set(2000);
  EXPECT_TRUE(limit.changed_since(owed));
  EXPECT_EQ(limit.bytes_per_second(), 2000u);
  const auto again = limit.take(1000, kStart + milliseconds(10));
  EXPECT_EQ(again.ready, kStart + milliseconds(410));
  EXPECT_FALSE(limit.changed_since(again));
  limit.set(0);
  EXPECT_EQ(limit.take(1'000'000, kStart + milliseconds(20)).ready, kStart + milliseconds(20));
}

TEST(RateLimitTest, ParsesRatesAsPeopleWriteThem) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"1", 1},
      {"65536", 65536},
      {"500K", 500 * 1024},
      {"500k", 500 * 1024},
      {"1.5M", 1536 * 1024},
      {"1.5m", 1536 * 1024},
      {"2G", std::uint64_t{2} << 30},
      {"0.5K", 512},
      {"1.0001K", 1024},  // a fraction of a byte is dropped
      {"007K", 7 * 1024},
      {"1024G", kMaxRate},
      {"1024.000000000000000000001G", kMaxRate},
      {"1024.001G", std::nullopt},
      {"1025G", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"18446744073709551617", std::nullopt},  // 2^64 + 1
      {"", std::nullopt},
      {"K", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e6", std::nullopt},
      {"1.", std::nullopt},
      {".5M", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1 M", std::nullopt},
      {" 1M", std::nullopt},
      {"1MB", std::nullopt},
      {"1T", std::nullopt},
      {"1KK", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, rate] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_rate(text), rate);
  }
}

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Fetches the object at `path` from `server` on `workers` threads at once through one Patcher.
// True when every copy arrived whole.
bool fetch_on_threads(const Patcher& patcher, const std::string& url, const std::string& body,
                      int workers) {
  std::atomic<int> whole{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back([&] {
        std::string got;
        auto done = patcher.get_from(url, 0, kBodyLimit, [&](std::uint64_t, std::string_view piece) {
          got.append(piece);
          return true;
        });
        if (done && *done && got == body) whole.fetch_add(1);
      });
    }
  }
  return whole.load() == workers;
}

// The bytes of every worker together keep to the limit: the time taken is never less than the
// bytes at the limit (less the burst), which the limit guarantees however busy the machine is.
// The loose upper bound only shows that the limit does not hold transfers back far below it.
TEST(RateLimitTest, ConnectionsKeepToOneLimitTogether) {
  struct Case {
    std::uint64_t rate;
    std::size_t object_size;
    int workers;
  };
  const std::vector<Case> cases = {
      {256 * 1024, 192 * 1024, 4},       // 3 s
      {4 * 1024 * 1024, 2 * 1024 * 1024, 6},  // 3 s
  };
  testing::TestServer server(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string body = testing::random_bytes(c.object_size, c.rate);
    server.put("/object", body);
    PatcherOptions options;
    options.rate_limit = std::make_shared<RateLimit>(c.rate);
    const Patcher patcher(testing::TempDir().path(), server.url(), options);
    const auto start = Steady::now();
    ASSERT_TRUE(fetch_on_threads(patcher, server.url() + "/object", body, c.workers));
    const double expected =
        static_cast<double>(c.object_size) * c.workers / static_cast<double>(c.rate);
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, expected - 0.1 - 0.01);
    EXPECT_LT(elapsed, expected * 3 + 5);
  }
}

TEST(RateLimitTest, NoLimitAndLimitZeroFetchAsBefore) {
  testing::TestServer server(true);
  const std::string body = testing::random_bytes(8 * 1024 * 1024, 7);
  server.put("/object", body);
  for (const bool with_object : {false, true}) {
    SCOPED_TRACE(with_object);
    PatcherOptions options;
    if (with_object) options.rate_limit = std::make_shared<RateLimit>(0);
    const Patcher patcher(testing::TempDir().path(), server.url(), options);
    EXPECT_TRUE(fetch_on_threads(patcher, server.url() + "/object", body, 3));
  }
}

// The stall and slow-transfer bounds judge the server, not the waits the limit makes: with bounds
// that a transfer at the limit could never meet (a 1 MiB/s floor, a 50 ms stall), a limited
// transfer from a quick server still ends whole.
TEST(RateLimitTest, WaitsForTheLimitAreNotASlowServer) {
  testing::TestServer server(true);
  const std::string body = testing::random_bytes(192 * 1024, 11);
  server.put("/object", body);
  PatcherOptions options;
  options.rate_limit = std::make_shared<RateLimit>(128 * 1024);
  options.low_speed_bytes_per_second = 1024 * 1024;
  options.low_speed_window = milliseconds(200);
  options.stall_timeout = milliseconds(50);
  const Patcher patcher(testing::TempDir().path(), server.url(), options);
  auto got = patcher.get(server.url() + "/object", {}, kBodyLimit);
  ASSERT_TRUE(got) << got.error().outermost();
  EXPECT_EQ(*got, body);
}

// A change reaches a transfer that is waiting for the old limit: at 64 KiB/s the object would take
// 32 s, and once some of it has arrived another thread lifts or raises the limit.
TEST(RateLimitTest, AChangedLimitAppliesToARunningTransfer) {
  testing::TestServer server(true);
  const std::string body = testing::random_bytes(2 * 1024 * 1024, 3);
  server.put("/object", body);
  for (const std::uint64_t then : {std::uint64_t{0}, std::uint64_t{16 * 1024 * 1024}}) {
    SCOPED_TRACE(then);
    PatcherOptions options;
    options.rate_limit = std::make_shared<RateLimit>(64 * 1024);
    const Patcher patcher(testing::TempDir().path(), server.url(), options);
    std::string got;
    std::atomic<std::size_t> received{0};
    std::jthread changer([&](std::stop_token done) {
      while (!done.stop_requested() && received.load() < 32 * 1024) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      options.rate_limit->set(then);
    });
    const auto start = Steady::now();
    auto done = patcher.get_from(server.url() + "/object", 0, kBodyLimit,
                                 [&](std::uint64_t, std::string_view piece) {
                                   got.append(piece);
                                   received.store(got.size());
                                   return true;
                                 });
    ASSERT_TRUE(done && *done) << (done ? "" : done.error().outermost());
    EXPECT_EQ(got, body);
    EXPECT_LT(seconds_since(start), 16.0);
  }
}

// A stop request ends a transfer that is waiting for the limit, and so does the caller's cancel
// flag, which has no wake-up of its own.
TEST(RateLimitTest, AWaitingTransferStops) {
  testing::TestServer server(true);
  const std::string body = testing::random_bytes(1024 * 1024, 5);
  server.put("/object", body);
  for (const bool by_cancel : {false, true}) {
    SCOPED_TRACE(by_cancel);
    std::stop_source stop;
    std::atomic<bool> cancel{false};
    PatcherOptions options;
    options.rate_limit = std::make_shared<RateLimit>(16 * 1024);  // a minute for the object
    options.stop = stop.get_token();
    const Patcher patcher(testing::TempDir().path(), server.url(), options);
    std::jthread asker([&] {
      while (server.count("/object") == 0) std::this_thread::sleep_for(milliseconds(10));
      std::this_thread::sleep_for(milliseconds(300));
      if (by_cancel) {
        cancel = true;
      } else {
        stop.request_stop();
      }
    });
    const auto start = Steady::now();
    auto got = patcher.get(server.url() + "/object", {}, kBodyLimit, &cancel);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::stopped);
    EXPECT_LT(seconds_since(start), 20.0);
  }
}

}  // namespace
}  // namespace wrenpatch
