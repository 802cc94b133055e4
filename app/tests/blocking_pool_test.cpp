// The blocking pool: a cap on the threads, queued jobs started in order, and stopping.
#include "blocking_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "test_util.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;

// Jobs that record when they start and then block until the test lets them end, one by one.
class Gate {
 public:
  explicit Gate(std::size_t jobs) : released_(jobs, false) {}

  void job(std::size_t index) {
    std::unique_lock lock(mutex_);
    started_.insert(index);
    ++running_;
    peak_ = std::max(peak_, running_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_[index]; });
    --running_;
    ++finished_;
    changed_.notify_all();
  }
  void release(std::size_t index) {
    std::lock_guard lock(mutex_);
    released_[index] = true;
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    std::fill(released_.begin(), released_.end(), true);
    changed_.notify_all();
  }
  // Waits (bounded, as a hang check) until `n` jobs have started; gives the set of started ones.
  std::set<std::size_t> wait_started(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
    return started_;
  }
  bool wait_finished(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return finished_ >= n; });
  }
  int peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> released_;
  std::set<std::size_t> started_;
  int running_ = 0;
  int peak_ = 0;
  std::size_t finished_ = 0;
};

struct ReleaseAtEnd {
  Gate& gate;
  ~ReleaseAtEnd() { gate.release_all(); }
};

std::set<std::size_t> first(std::size_t n) {
  std::set<std::size_t> s;
  for (std::size_t i = 0; i < n; ++i) s.insert(i);
  return s;
}

TEST(BlockingPool, RunsAtMostItsCapAtOnceAndStartsQueuedJobsInOrder) {
  constexpr std::size_t kJobs = 200;
  constexpr std::size_t kCap = 4;
  Gate gate(kJobs);
  BlockingPool pool(kCap);
  ReleaseAtEnd guard{gate};  // a failed assertion must not leave the pool's destructor waiting
  for (std::size_t i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.submit([&gate, i] { gate.job(i); }));
  }
  // The first four run; everything else waits. After each release exactly one more starts, and
  // it is always the oldest one still waiting: the started jobs are always a prefix.
  for (std::size_t released = 0; released < kJobs; ++released) {
    const std::size_t expected = std::min(kJobs, released + kCap);
    ASSERT_EQ(gate.wait_started(expected), first(expected)) << "after " << released << " ended";
    gate.release(released);
  }
  ASSERT_TRUE(gate.wait_finished(kJobs));
  EXPECT_EQ(gate.peak(), static_cast<int>(kCap));
  EXPECT_TRUE(pool.stop(10s));
}

TEST(BlockingPool, StopRunsWhatWasAcceptedThenRefusesWork) {
  Gate gate(6);
  BlockingPool pool(2);
  ReleaseAtEnd guard{gate};
  for (std::size_t i = 0; i < 6; ++i) ASSERT_TRUE(pool.submit([&gate, i] { gate.job(i); }));
  gate.wait_started(2);
  // Two run and four wait: a short stop gives up while they are there.
  EXPECT_FALSE(pool.stop(50ms));
  EXPECT_FALSE(pool.submit([] {})) << "a stopping pool takes no new work";
  EXPECT_EQ(pool.running(), 2);
  gate.release_all();
  // The queued jobs were accepted before the stop: they all run, and then the workers are joined.
  EXPECT_TRUE(pool.stop(10s));
  EXPECT_TRUE(gate.wait_finished(6));
  EXPECT_EQ(pool.running(), 0);
}

TEST(BlockingPool, ManyShortJobsFromSeveralThreadsAllRun) {
  std::atomic<int> done{0};
  {
    BlockingPool pool(3);
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 250; ++i) ASSERT_TRUE(pool.submit([&done] { ++done; }));
      });
    }
    for (auto& t : submitters) t.join();
    EXPECT_TRUE(pool.stop(10s));
  }
  EXPECT_EQ(done.load(), 1000);
}

// A pool that cannot start its first worker gives the job back with the reason, rather than
// keeping a job that nothing would ever run (or throwing into the window's event loop).
TEST(BlockingPool, AWorkerThatCannotStartIsTheSubmissionsFailure) {
  BlockingPool pool(2);
  std::string why_not;
  const auto text = wrenpatch::testing::without_new_threads(
      [&] {
        auto submitted = pool.submit([] {});
        return submitted ? std::string("submitted") : submitted.error().to_string();
      },
      why_not);
  if (!text) GTEST_SKIP() << why_not;
  EXPECT_TRUE(text->starts_with("starting a worker for the command: ")) << *text;
}

}  // namespace
}  // namespace shell
