// Small shared pieces: phase names and the real clock.
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "wrenpatch/clock.hpp"
#include "wrenpatch/error.hpp"
#include "wrenpatch/progress.hpp"

namespace wrenpatch {

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::checking:
      return "checking";
    case Phase::downloading:
      return "downloading";
    case Phase::verifying:
      return "verifying";
    case Phase::moving:
      return "moving";
  }
  return "checking";
}

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::milliseconds duration) const override {
    std::this_thread::sleep_for(duration);
  }
  void sleep_unless_stopped(std::chrono::milliseconds duration,
                            const std::stop_token& stop) const override {
    // Nothing notifies this variable: only the stop request (or the time) ends the wait.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace wrenpatch
