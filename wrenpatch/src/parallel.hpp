// Per-item passes on the process-wide oneTBB pool, shared by the survey and the verification. Each
// pass tells ThreadSanitizer the pool's order (`PassOrder`, wrenpatch/thread_order.hpp).
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "wrenpatch/thread_order.hpp"

namespace wrenpatch::detail {

// Runs `test(i)` for every i below `count` on the process-wide pool and returns when all have run.
template <class Test>
void for_each_index(std::size_t count, const Test& test) {
  const auto body = [&](const tbb::blocked_range<std::size_t>& range) {
    PassOrder::task_begins();
    for (std::size_t i = range.begin(); i != range.end(); ++i) test(i);
    PassOrder::task_ends();
  };
  PassOrder::pass_begins();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), body);
  PassOrder::pass_ended();
}

// Runs `step(i)` for every index of `indices` on the process-wide pool, each worker taking the next
// position from a shared counter. With `indices` sorted by size, biggest first, the largest files
// start first, so no core sits idle while another finishes one big file at the end. `step` returns
// false to stop the pass: items already running finish, no further item starts.
template <class Step>
void for_each_in_order(const std::vector<std::size_t>& indices, const Step& step) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  const auto body = [&](int) {
    PassOrder::task_begins();
    for (std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
         k < indices.size() && !stop.load(std::memory_order_relaxed);
         k = next.fetch_add(1, std::memory_order_relaxed)) {
      if (!step(indices[k])) stop.store(true, std::memory_order_relaxed);
    }
    PassOrder::task_ends();
  };
  const int workers = std::max(1, tbb::this_task_arena::max_concurrency());
  PassOrder::pass_begins();
  tbb::parallel_for(0, workers, body);
  PassOrder::pass_ended();
}

}  // namespace wrenpatch::detail
