// Freeing the storage of replaced and removed files on threads of their own.
//
// Renaming a new file over an old one, or removing one, makes the system free the old file's
// blocks inside that call. On some file systems (ext4 on a virtual disk, for one) that costs about
// 80 us a file against 5 us for the rename itself, and it waits on the disk rather than the
// processor, so several at once finish far sooner than one after another. The caller takes a
// `platform::Hold` on the old file before the rename or removal and hands it over here; the holds
// are dropped by a few threads while the caller goes on with its next files and steps.
//
// Nothing here changes what is on disk or when names change: a hold only delays the moment the
// system frees a file that no longer has a name. At most `kMaxWaiting` holds wait at a time (each
// is an open descriptor); beyond that the caller drops them itself, as it would without this.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file.hpp"

namespace wrenpatch::detail {

class StorageReleaser {
 public:
  static constexpr std::size_t kThreads = 16;
  // Holds are handed to the threads in batches, so that the caller rarely waits on the lock.
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kMaxWaiting = 256;

  StorageReleaser() = default;
  StorageReleaser(const StorageReleaser&) = delete;
  StorageReleaser& operator=(const StorageReleaser&) = delete;
  // Drops every hold still waiting and joins the threads.
  ~StorageReleaser() { finish(); }

  // Takes `hold` to be dropped on one of the threads (started on first use). Called by one thread.
  void release(platform::Hold hold) {
    if (hold.empty()) return;
    batch_.push_back(std::move(hold));
    if (batch_.size() >= kBatch) hand_over();
  }

  // Waits until every hold handed over has been dropped.
  void finish() {
    hand_over();
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    threads_.clear();  // joins
  }

 private:
  using Batch = std::vector<platform::Hold>;

  // Passes the current batch to the threads; when too many wait already (or no thread can be
  // started), the batch is dropped here, as it would be without the threads.
  void hand_over() {
    if (batch_.empty()) return;
    Batch batch;
    batch.swap(batch_);
    {
      std::unique_lock lock(mutex_);
      if ((waiting_.size() + 1) * kBatch > kMaxWaiting || !start_threads()) {
        lock.unlock();
        return;  // `batch` is dropped on the way out
      }
      waiting_.push_back(std::move(batch));
    }
    ready_.notify_one();
  }

  // Starts the threads unless they run already; false when none could be started. Called with
  // the lock held.
  bool start_threads() {
    if (closing_) return false;
    if (!threads_.empty()) return true;
    try {
      for (std::size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { drop_waiting(); });
    } catch (const std::system_error&) {
    }
    return !threads_.empty();
  }

  void drop_waiting() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // closing, and nothing left
      Batch batch = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      batch.clear();  // the system frees the old files now
      lock.lock();
    }
  }

  Batch batch_;  // the caller's, not yet handed over
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Batch> waiting_;
  bool closing_ = false;
  // Declared last: destroyed (joined) first, while the fields above still exist.
  std::vector<std::jthread> threads_;
};

}  // namespace wrenpatch::detail
