// Time as the engine sees it: reading the wall clock, measuring spans and sleeping. Tests inject a
// fake one so that back-off pauses, time stamps and the request bounds are checked without waiting.
#pragma once

#include <chrono>
#include <stop_token>

namespace wrenpatch {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // A reading that only moves forward, for measuring how long something has taken (the stall and
  // low-speed bounds of a request): unlike `now`, it does not jump when the system time is set.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Blocks the calling thread for the given time (a fake clock only records it).
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
  // Like `sleep_for`, but returns as soon as a stop is requested (at once when it already is).
  // The default checks the request only before `sleep_for`, which suits a clock that does not
  // really wait; the real clock wakes on the request.
  virtual void sleep_unless_stopped(std::chrono::milliseconds duration,
                                    const std::stop_token& stop) const {
    if (!stop.stop_requested()) sleep_for(duration);
  }
};

// The real clock; one instance for the whole process, safe from any thread.
const Clock& system_clock();

}  // namespace wrenpatch
