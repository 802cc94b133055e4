// The shell's blocking worker pool: asynchronous commands run here, one thread each, so that a
// command may block on engine work for minutes without holding the window's thread.
//
// Thread-safety: `submit` and `stop` may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class BlockingPool {
 public:
  BlockingPool() = default;
  // Joins the threads that are left. Call `stop` first; when it reported unfinished work the
  // process must end without destroying the pool.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a worker thread. Gives false, and runs nothing, once `stop` has been called.
  bool submit(std::function<void()> job);

  // Accepts no more work, waits up to `limit` for the running jobs, and joins every worker when all
  // have finished. Gives false when jobs were still running at the limit (their threads are left
  // as they are).
  bool stop(std::chrono::milliseconds limit);

  // Jobs running now.
  int running() const;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  void reap_locked();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<Worker>> workers_;
  int running_ = 0;
  bool stopped_ = false;
};

}  // namespace shell
