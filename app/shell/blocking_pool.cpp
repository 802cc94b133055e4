#include "blocking_pool.hpp"

#include <utility>

namespace shell {

BlockingPool::~BlockingPool() {
  std::vector<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void BlockingPool::reap_locked() {
  std::erase_if(workers_, [](const std::shared_ptr<Worker>& w) {
    if (!w->finished) return false;
    // The thread has left the job and only has to return; joining it is immediate.
    if (w->thread.joinable()) w->thread.join();
    return true;
  });
}

bool BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  reap_locked();
  auto worker = std::make_shared<Worker>();
  ++running_;
  worker->thread = std::thread([this, worker, job = std::move(job)] {
    job();
    std::lock_guard inner(mutex_);
    worker->finished = true;
    --running_;
    idle_.notify_all();
  });
  workers_.push_back(std::move(worker));
  return true;
}

bool BlockingPool::stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  if (!idle_.wait_for(lock, limit, [this] { return running_ == 0; })) return false;
  auto workers = std::exchange(workers_, {});
  lock.unlock();
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  return true;
}

int BlockingPool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace shell
