// The shell's blocking worker pool: asynchronous commands run here, so that a command may block on
// engine work for minutes without holding the window's thread.
//
// At most `max_workers` jobs run at once, each on its own thread; further jobs wait in a queue and
// start in the order they were submitted as workers come free. Worker threads are started as the
// queue needs them (never more than `max_workers`) and live until `stop` or the destructor.
//
// Thread-safety: `submit`, `stop` and `running` may be called from any thread, also from inside a
// job (except `stop`, which would wait for its own job).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "wrenpatch/error.hpp"

namespace shell {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultWorkers = 4;

  explicit BlockingPool(std::size_t max_workers = kDefaultWorkers);
  // Stops the pool without a time limit: refuses new work, lets every accepted job run to its end
  // and joins the workers. When `stop` reported unfinished work, the process must end without
  // destroying the pool (its threads are still inside jobs).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; it runs on a worker thread once the jobs submitted before it have started and a
  // worker is free. Fails, and keeps nothing, once `stop` has been called ("the launcher is
  // closing"), or when no worker thread exists and none can be started ("starting a worker for the
  // command: <the system's reason>").
  wrenpatch::Status submit(std::function<void()> job);

  static constexpr std::string_view kClosing = "the launcher is closing";

  // Accepts no more work, waits up to `limit` until every accepted job (queued ones included) has
  // run to its end, and then joins every worker. Gives false when jobs were still queued or running
  // at the limit; the workers are then left as they are and go on with the queue.
  bool stop(std::chrono::milliseconds limit);

  // Jobs running now (not counting queued ones).
  int running() const;

 private:
  void work();

  const std::size_t max_workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // a job was queued, or the pool is stopping
  std::condition_variable idle_;  // a job ended
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t waiting_ = 0;  // workers waiting for a job
  int running_ = 0;
  bool stopped_ = false;  // no more submissions
  bool closing_ = false;  // idle workers leave
};

}  // namespace shell
