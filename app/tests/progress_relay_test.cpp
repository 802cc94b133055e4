// The progress relay's spacing rule, with a fake clock, and many engine threads reporting at once.
#include "progress_relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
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
  // The start lies far after the epoch, so the case that steps back five seconds still has a time
  // that is positive in Unix milliseconds.
  mutable std::chrono::system_clock::time_point now_{std::chrono::seconds(1'700'000'000)};
};

// One report and what the relay must do with it. The steps of a case depend on each other, because
// the relay compares each report with what it sent before.
struct Step {
  std::chrono::milliseconds after;  // time since the previous report
  Progress report;
  // Whether this report must come out as an event. A report marked false must leave no event at
  // all, not a delayed one.
  bool sent;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Two rules combine in these cases: spacing and never going backwards. In the late-count case 50
// of 100 is sent, 40 is dropped 150 ms later for being lower, and 50 is sent in the same instant:
// an equal count passes, and the dropped report did not restart the spacing.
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
    // Clock, app and relay are new for each case, so no phase, count or time carries over from the
    // case before.
    ManualClock clock;
    FakeApp app(std::filesystem::path("/unused"));
    ProgressRelay relay(app, clock);
    std::vector<Progress> expected;
    for (const Step& step : c.steps) {
      // The clock moves before the report, so `after` is the gap in front of its step. Gaps add up
      // across dropped reports: sent at 0, dropped at 60 ms, then 40 ms more makes 100 ms since
      // the last event and the report goes out.
      clock.advance(step.after);
      relay.report(step.report);
      if (step.sent) expected.push_back(step.report);
    }
    // The events are read without waiting, so the relay has to emit inside `report()` itself.
    const auto events = app.events();
    // This is not an ASSERT, so on a wrong count the loop below still compares the events both
    // lists have. The smaller size keeps the index inside both.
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
  EXPECT_EQ(progress_payload({Phase::moving, 3, 4}).dump(),
            R"({"phase":"moving","done":3,"total":4})");
}

TEST(ProgressRelayTest, UnixMilliseconds) {
  using std::chrono::system_clock;
  // 1,234,999,999 ns is 1234.999999 ms, and the fraction is cut off, not rounded. Building the
  // time point from nanoseconds compiles only where system_clock ticks that finely.
  EXPECT_EQ(unix_ms(system_clock::time_point(std::chrono::nanoseconds(1'234'999'999))), 1234u);
  // A time before the epoch becomes 0 instead of wrapping round to a huge unsigned number.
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
  for (Phase phase : {Phase::checking, Phase::downloading, Phase::verifying, Phase::moving}) {
    for (int file = 0; file < 50'000; ++file) relay.report({phase, 0, 0});
  }
  const auto events = app.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].payload, progress_payload({Phase::verifying, 0, 0}));
  EXPECT_EQ(events[3].payload, progress_payload({Phase::moving, 0, 0}));
}

// Engine-like load: eight workers report as fast as they can through one relay. The clock moves
// on by the spacing in rounds, while every worker waits at the end of one, so that all reports of
// a round see the same time. Within a round only the threads that pass the spacing test before
// the round's first event is sent can send (accepted, see progress_relay.hpp): at most one event
// per worker and round. Every worker's final report (done == total) arrives, and the count never
// goes backwards.
TEST(ProgressRelayConcurrentTest, ManyThreadsReportAtOnce) {
  ManualClock clock;
  FakeApp app(std::filesystem::path("/unused"));
  ProgressRelay relay(app, clock);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  constexpr std::uint64_t kReportsPerRound = 1'000;
  constexpr std::uint64_t kTotal = kThreads * kRounds * kReportsPerRound;
  std::atomic<std::uint64_t> done{0};
  std::barrier round_over(kThreads, [&clock]() noexcept { clock.advance(100ms); });
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        auto fn = relay.callback();
        for (int round = 0; round < kRounds; ++round) {
          for (std::uint64_t i = 0; i < kReportsPerRound; ++i) {
            const std::uint64_t now = done.fetch_add(1) + 1;
            fn({Phase::downloading, now, kTotal});
          }
          round_over.arrive_and_wait();
        }
      });
    }
  }
  const auto events = app.events();
  ASSERT_FALSE(events.empty());
  // The one report with done == total is among the events.
  int finals = 0;
  for (const auto& e : events) {
    if (e.payload["done"] == kTotal) ++finals;
  }
  EXPECT_EQ(finals, 1);
  // The page never sees the count go backwards.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_GE(events[i].payload["done"], events[i - 1].payload["done"]) << i;
  }
  // Each round lets at least one report through, and at most one per worker; the final comes on
  // top. Without the spacing the page would get all 160 000.
  EXPECT_GE(events.size(), static_cast<std::size_t>(kRounds));
  EXPECT_LE(events.size(), static_cast<std::size_t>(kRounds * kThreads + 1));
}

}  // namespace
}  // namespace launcher
