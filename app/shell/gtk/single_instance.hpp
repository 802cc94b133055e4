// One launcher per user and data folder: two launchers updating one game folder at once could
// damage it, so a second start hands over to the first and ends.
//
// The claim is keyed on the canonical data folder (so `/a//b` and `/a/b`, or a folder reached
// through a symbolic link, are one instance) and lives where only this user can reach it:
//  - In `$XDG_RUNTIME_DIR` when that is a folder of this user that nobody else may enter (mode
//    0700, as the session manager creates it): a lock file held for the life of the process says
//    who owns the claim, and a Unix socket beside it takes activation requests. A crash releases
//    the lock; the next owner replaces the socket file that was left behind.
//  - Otherwise in the abstract socket namespace, where any local user could bind the name first.
//    There the peer's credentials decide: a socket held by another user is ignored, as is an
//    activation request from another user.
// Nothing here waits for long: connecting is non-blocking and bounded. When the claim can be
// neither taken nor handed over to a verified launcher of this user (another user squats the
// name, the owner does not answer), the result says so and the caller opens its window anyway; the
// engine's own lock on the game folder still keeps two updates apart.
//
// Thread-safety: the functions keep no state; call them from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

struct InstanceClaim {
  enum class Outcome {
    claimed,         // this process is the instance: watch `listen_fd`, keep `lock_fd` open
    other_instance,  // a launcher of this user runs and was asked to come to the front
    unconfirmed,     // neither: `reason` says why; open the window without a claim
  };
  Outcome outcome = Outcome::unconfirmed;
  int listen_fd = -1;  // claimed: a non-blocking listening socket for activation requests
  int lock_fd = -1;    // claimed in the runtime folder: the held lock (-1 in the abstract form)
  std::string reason;  // unconfirmed: what stood in the way
};

struct InstanceOptions {
  // How long a start keeps trying while the claim's owner is there but not answering yet (it may
  // be starting or ending just now).
  std::chrono::milliseconds patience{500};
};

// Takes the claim, or hands over to the running launcher. Never fails: problems give
// `unconfirmed`. On `claimed` the caller owns both descriptors (close-on-exec).
InstanceClaim claim_single_instance(std::string_view identifier,
                                    const std::filesystem::path& data_dir,
                                    const InstanceOptions& options = {});

// Accepts every pending activation request on the listening socket without waiting. True when at
// least one came from a process of this user; requests of other users are closed unanswered.
bool take_activation(int listen_fd);

// The abstract socket name (without its leading NUL) that a launcher of `uid` uses for
// `data_dir` when it has no private runtime folder. For tests that squat it.
std::string abstract_instance_name(std::string_view identifier,
                                   const std::filesystem::path& data_dir, uid_t uid);

}  // namespace shell
