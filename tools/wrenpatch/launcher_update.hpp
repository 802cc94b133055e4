// `wrenpatch launcher-update`: the launcher's own update check, download and signature
// verification, run by a studio against its update endpoint before players see a release.
#pragma once

#include <span>
#include <string_view>

namespace wrenpatch_cli {

// Runs the command with the arguments after "launcher-update". Returns the exit status: 0 on
// success, 1 on any failure ("error: " and the text on standard error), 2 on a usage error.
int run_launcher_update(std::span<const std::string_view> args);

}  // namespace wrenpatch_cli
