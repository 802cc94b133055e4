// Orders between threads that a thread pool guarantees but ThreadSanitizer cannot see: the oneTBB
// library is not instrumented, so how it hands work from one thread to another is invisible to the
// race detector. These marks tell it. `order_release(mark)` on one thread and a later
// `order_acquire(mark)` on another say that everything before the first happens before everything
// after the second, as a release store and an acquire load of one atomic would. No-ops in other
// builds: they state what the pool already guarantees, they add no order of their own.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define WRENPATCH_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WRENPATCH_TSAN 1
#endif
#endif

#ifdef WRENPATCH_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace wrenpatch {

// Any object's address serves as a mark; the object itself is never read or written.
inline void order_release([[maybe_unused]] const void* mark) {
#ifdef WRENPATCH_TSAN
  __tsan_release(const_cast<void*>(mark));
#endif
}
inline void order_acquire([[maybe_unused]] const void* mark) {
#ifdef WRENPATCH_TSAN
  __tsan_acquire(const_cast<void*>(mark));
#endif
}

// One pass of tasks on the pool: everything before the pass happens before each of its tasks, and
// each task happens before whatever follows the pass. A task marks its start before it reads
// anything, its own captures included.
struct PassOrder {
  static void pass_begins() { order_release(&start); }
  static void task_begins() { order_acquire(&start); }
  static void task_ends() { order_release(&end); }
  static void pass_ended() { order_acquire(&end); }
  static inline char start = 0;
  static inline char end = 0;
};

// One turn of a serial stage (a pipeline's stage that runs one item at a time, each turn on
// whatever thread the pool gives it), for as long as it lives: the turn sees everything earlier
// turns of `mark` did and hands its own work on to later turns. Whoever reads the turns' results
// after the stage has finished calls `order_acquire(mark)` first.
class SerialTurn {
 public:
  explicit SerialTurn(const void* mark) : mark_(mark) { order_acquire(mark_); }
  ~SerialTurn() { order_release(mark_); }
  SerialTurn(const SerialTurn&) = delete;
  SerialTurn& operator=(const SerialTurn&) = delete;

 private:
  const void* mark_;
};

}  // namespace wrenpatch
