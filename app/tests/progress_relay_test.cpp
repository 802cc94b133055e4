// The progress relay's spacing rule, with a fake clock, and many engine threads reporting at once.
#include "progress_relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fake_app.hpp"
#include "test_util.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using wrenpatch::Phase;
using wrenpatch::Progress;

// A clock whose time only moves when the test says so.
class ManualClock final : public wrenpatch::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return now_; }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(now_.time_since_epoch());
  }
  void sleep_for(std::chrono::milliseconds d) const override { now_ += d; }
  void advance(std::chrono::milliseconds d) { now_ += d; }
  void set(std::chrono::system_clock::time_point t) { now_ = t; }

 private:
  mutable std::chrono::system_clock::time_point now_{std::chrono::seconds(1'700'000'000)};
};

struct Step {
  std::chrono::milliseconds after;  // time since the previous report
  Progress report;
  bool sent;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(ProgressRelayTest, SpacingRule) {
  const Case cases[] = {
      {"first report always goes out, one 50 ms later does not",
       {{0ms, {Phase::checking, 1, 10}, true}, {50ms, {Phase::checking, 2, 10}, false}}},
      {"100 ms after the last event a report goes out again",
       {{0ms, {Phase::checking, 1, 10}, true},
        {60ms, {Phase::checking, 2, 10}, false},
        {40ms, {Phase::checking, 3, 10}, true},
        {99ms, {Phase::checking, 4, 10}, false}}},
      {"the last report of a phase is never dropped",
       {{0ms, {Phase::downloading, 1, 10}, true}, {10ms, {Phase::downloading, 10, 10}, true}}},
      {"done 0 of total 0 is sent, once for its phase",
       {{0ms, {Phase::verifying, 0, 0}, true},
        {1ms, {Phase::verifying, 0, 0}, false},
        {500ms, {Phase::verifying, 0, 0}, false},
        {0ms, {Phase::downloading, 0, 0}, true}}},
      {"a phase's end goes out once per total; late reports of that total are dropped",
       {{0ms, {Phase::checking, 10, 10}, true},
        {200ms, {Phase::checking, 9, 10}, false},
        {0ms, {Phase::checking, 10, 10}, false},
        {0ms, {Phase::checking, 20, 20}, true}}},
      {"the spacing runs across phase changes, but a phase's first report always goes out",
       {{0ms, {Phase::checking, 5, 5}, true},
        {30ms, {Phase::downloading, 0, 100}, true},
        {30ms, {Phase::downloading, 1, 100}, false},
        {70ms, {Phase::downloading, 2, 100}, true},
        {10ms, {Phase::verifying, 1, 100}, true}}},
      {"a count that arrives late never moves the page backwards",
       {{0ms, {Phase::downloading, 50, 100}, true},
        {150ms, {Phase::downloading, 40, 100}, false},
        {0ms, {Phase::downloading, 50, 100}, true},
        {150ms, {Phase::downloading, 49, 100}, false},
        {1ms, {Phase::downloading, 100, 100}, true},
        {150ms, {Phase::checking, 3, 10}, true},
        {150ms, {Phase::checking, 2, 10}, false},
        {150ms, {Phase::checking, 4, 10}, true}}},
      {"a later count of another phase or total is not held against a phase",
       {{0ms, {Phase::downloading, 80, 100}, true},
        {150ms, {Phase::verifying, 5, 100}, true},
        {150ms, {Phase::downloading, 10, 500}, true}}},
      {"a clock that went back counts as no time passed",
       {{0ms, {Phase::checking, 1, 10}, true}, {-5000ms, {Phase::checking, 2, 10}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    FakeApp app(std::filesystem::path("/unused"));
    ProgressRelay relay(app, clock);
    std::vector<Progress> expected;
    for (const Step& step : c.steps) {
      clock.advance(step.after);
      relay.report(step.report);
      if (step.sent) expected.push_back(step.report);
    }
    const auto events = app.events();
    EXPECT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < std::min(events.size(), expected.size()); ++i) {
      EXPECT_EQ(events[i].event, "progress");
      EXPECT_EQ(events[i].payload, progress_payload(expected[i]));
    }
  }
}

TEST(ProgressRelayTest, PayloadKeysInOrderWithPhaseNames) {
  EXPECT_EQ(progress_payload({Phase::checking, 1, 2}).dump(),
            R"({"phase":"checking","done":1,"total":2})");
  EXPECT_EQ(progress_payload({Phase::downloading, 0, 0}).dump(),
            R"({"phase":"downloading","done":0,"total":0})");
  EXPECT_EQ(progress_payload({Phase::verifying, 18446744073709551615ull, 18446744073709551615ull})
                .dump(),
            R"({"phase":"verifying","done":18446744073709551615,"total":18446744073709551615})");
}

TEST(ProgressRelayTest, UnixMilliseconds) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_ms(system_clock::time_point(std::chrono::nanoseconds(1'234'999'999))), 1234u);
  EXPECT_EQ(unix_ms(system_clock::time_point(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(unix_ms(system_clock::time_point(std::chrono::seconds(1'700'000'000))),
            1'700'000'000'000u);
}

// A release of many empty files: every file makes the engine report "0 of 0" in each phase. The
// page gets one event per phase, not one per file.
TEST(ProgressRelayTest, EmptyFilesDoNotFloodThePage) {
  ManualClock clock;
  FakeApp app(std::filesystem::path("/unused"));
  ProgressRelay relay(app, clock);
  for (Phase phase : {Phase::checking, Phase::downloading, Phase::verifying}) {
    for (int file = 0; file < 50'000; ++file) relay.report({phase, 0, 0});
  }
  const auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].payload, progress_payload({Phase::verifying, 0, 0}));
}

// Engine-like load: eight workers report as fast as they can through one relay with the real clock.
// Events stay at roughly one per 100 ms, and every worker's final report (done == total) arrives.
TEST(ProgressRelayConcurrentTest, ManyThreadsReportAtOnce) {
  FakeApp app(std::filesystem::path("/unused"));
  ProgressRelay relay(app);
  constexpr int kThreads = 8;
  constexpr std::uint64_t kReports = 20'000;
  std::atomic<std::uint64_t> done{0};
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        auto fn = relay.callback();
        for (std::uint64_t i = 0; i < kReports; ++i) {
          const std::uint64_t now = done.fetch_add(1) + 1;
          fn({Phase::downloading, now, kThreads * kReports});
        }
      });
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto events = app.events();
  ASSERT_FALSE(events.empty());
  // The one report with done == total is among the events.
  int finals = 0;
  for (const auto& e : events) {
    if (e.payload["done"] == kThreads * kReports) ++finals;
  }
  EXPECT_EQ(finals, 1);
  // The page never sees the count go backwards.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_GE(events[i].payload["done"], events[i - 1].payload["done"]) << i;
  }
  // At most one per 100 ms, plus the first, the final and a few simultaneous passes.
  const auto allowed = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
  EXPECT_LE(static_cast<long long>(events.size()), allowed + 2 + kThreads);
}

}  // namespace
}  // namespace launcher
