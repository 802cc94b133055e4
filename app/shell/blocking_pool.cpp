#include "blocking_pool.hpp"

#include <string>
#include <system_error>
#include <utility>

namespace shell {

BlockingPool::BlockingPool(std::size_t max_workers)
    : max_workers_(max_workers > 0 ? max_workers : 1) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
  closing_ = true;
  wake_.notify_all();
  auto threads = std::exchange(threads_, {});
  lock.unlock();
  for (auto& t : threads) t.join();
}

wrenpatch::Status BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopped_) return wrenpatch::fail(std::string(kClosing));
  queue_.push_back(std::move(job));
  // Each waiting worker takes one queued job; start another thread only for jobs that no waiting
  // worker will take, and never beyond the cap (the job then waits for a worker to come free).
  if (queue_.size() > waiting_ && threads_.size() < max_workers_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // Without a worker of its own the job still runs when a running one comes free; with none
      // at all it would wait for ever, so it is given back.
      if (threads_.empty()) {
        queue_.pop_back();
        return std::unexpected(
            wrenpatch::Error(e.code().message()).context("starting a worker for the command"));
      }
    }
  }
  wake_.notify_one();
  return {};
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !closing_) {
      ++waiting_;
      wake_.wait(lock);
      --waiting_;
    }
    if (queue_.empty()) return;  // closing, and nothing left to run
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds is released outside the lock, before it counts as done
    lock.lock();
    --running_;
    idle_.notify_all();
  }
}

bool BlockingPool::stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  if (!idle_.wait_for(lock, limit, [this] { return queue_.empty() && running_ == 0; })) {
    return false;
  }
  closing_ = true;
  wake_.notify_all();
  auto threads = std::exchange(threads_, {});
  lock.unlock();
  for (auto& t : threads) t.join();
  return true;
}

int BlockingPool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace shell
