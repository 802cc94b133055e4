// Progress reports of long engine work.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace wrenpatch {

// `moving` is a move of the installed game to another folder (wrenpatch/move.hpp).
enum class Phase : std::uint8_t { checking = 0, downloading = 1, verifying = 2, moving = 3 };

// "checking", "downloading", "verifying" or "moving".
std::string_view phase_name(Phase phase);

struct Progress {
  Phase phase = Phase::checking;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};

// Called from several worker threads at once, in no particular order of `done`: it must be
// thread-safe. An empty function means "no reports wanted".
using ProgressFn = std::function<void(const Progress&)>;

}  // namespace wrenpatch
