// One launcher per user and data folder on Windows: two launchers updating one game folder at once
// could damage it, so a second start brings the first window to the front and ends.
//
// The claim is a named mutex in this session's `Local\` namespace, named from the identifier and a
// hash of the canonical, lower-cased data folder (so `C:\a\..\A\b` and `c:\a\b` are one instance).
// It is created with an owner and an access list of this user alone. When it exists already, its
// owner must be this user, and the window found by its class must belong to a process of this
// user; only then is that window raised. Another user's object of that name, or no window to
// raise, leave the claim unconfirmed: the caller says so and opens its window anyway (the engine's
// own lock on the game folder still keeps two updates apart). Nothing waits for long.
//
// Thread-safety: the function keeps no state.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

struct InstanceClaim {
  enum class Outcome {
    claimed,         // this process is the instance: keep `mutex` open while the window lives
    other_instance,  // a launcher of this user runs, and its window was brought to the front
    unconfirmed,     // neither: `reason` says why; open the window without a claim
  };
  Outcome outcome = Outcome::unconfirmed;
  HANDLE mutex = nullptr;  // claimed: the caller closes it
  std::string reason;      // unconfirmed: what stood in the way
};

// Takes the claim, or hands over to the running launcher whose window has class `window_class`.
// Never fails: problems give `unconfirmed`.
InstanceClaim claim_single_instance(std::string_view identifier,
                                    const std::filesystem::path& data_dir,
                                    const wchar_t* window_class);

// The mutex name for `data_dir` (for tests that squat it).
std::wstring instance_mutex_name(std::string_view identifier, const std::filesystem::path& data_dir);

}  // namespace shell
