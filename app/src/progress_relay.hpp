// The progress callback that `check` and `update` hand to the engine: it turns engine reports into
// `progress` events for the page, at most one per 100 ms, but never drops the first report of a
// phase (so the page names the stage at once, a download that is still waiting for its first
// bytes included) or the last one of a phase (done >= total). A phase's last report goes out once
// for each total: a release of many empty files makes the engine report "0 of 0" once per file,
// and those repeats (and reports of that phase and total arriving late from slower threads, which
// would move the page backwards) are dropped. For the same reason a report whose `done` is below
// the last one sent for its phase and total is dropped: the engine's threads count bytes as they
// arrive, and a report computed earlier may reach the relay after a later one.
//
// Thread-safety: the engine calls it from many worker threads at once. The time of the last event
// is one relaxed atomic, and a report that is dropped for its timing takes no lock; two threads
// passing the spacing test at the same moment may both send an event, which is accepted. Sending
// (about ten times a second) takes a short lock, so that no report of a phase reaches the page
// after that phase's end or after a later report of that phase.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "shell.hpp"
#include "wrenpatch/clock.hpp"
#include "wrenpatch/progress.hpp"

namespace launcher {

inline constexpr std::uint64_t kProgressSpacingMs = 100;

class ProgressRelay {
 public:
  // `app` and `clock` must outlive the relay. One relay per command call.
  explicit ProgressRelay(shell::App& app, const wrenpatch::Clock& clock = wrenpatch::system_clock())
      : app_(app), clock_(clock) {}
  ProgressRelay(const ProgressRelay&) = delete;
  ProgressRelay& operator=(const ProgressRelay&) = delete;

  void report(const wrenpatch::Progress& progress);

  // A callback for the engine that reports to this relay (which must outlive the engine call).
  wrenpatch::ProgressFn callback() {
    return [this](const wrenpatch::Progress& p) { report(p); };
  }

 private:
  shell::App& app_;
  const wrenpatch::Clock& clock_;
  std::atomic<std::uint64_t> last_emit_ms_{0};
  // Per phase: the total whose last report was sent, plus one; 0 while none was.
  std::array<std::atomic<std::uint64_t>, 4> finished_{};
  // Per phase: whether a report was sent (read without the lock to let the first one pass the
  // spacing), and, under `send_mutex_`, the total and done of the last one sent.
  std::array<std::atomic<bool>, 4> started_{};
  std::array<std::uint64_t, 4> sent_total_{};
  std::array<std::uint64_t, 4> sent_done_{};
  std::mutex send_mutex_;
};

// Milliseconds since the Unix epoch (0 for a time before it).
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

// The `progress` event's payload: {"phase", "done", "total"} in that order.
shell::Json progress_payload(const wrenpatch::Progress& progress);

}  // namespace launcher
