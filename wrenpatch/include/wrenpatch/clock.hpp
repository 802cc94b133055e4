// Time as the engine sees it: reading the wall clock and sleeping. Tests inject a fake one so that
// back-off pauses and time stamps are checked without waiting.
#pragma once

#include <chrono>

namespace wrenpatch {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Blocks the calling thread for the given time (a fake clock only records it).
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
};

// The real clock; one instance for the whole process, safe from any thread.
const Clock& system_clock();

}  // namespace wrenpatch
