// `wrenpatch launcher-release`: makes the folder a studio uploads for a launcher release: the
// installer and the Linux launcher, a minisign signature for each, and the release document
// latest.json, checked afterwards with the launcher's own verification.
#pragma once

#include <span>
#include <string_view>

namespace wrenpatch_cli {

// Runs the command with the arguments after "launcher-release". Returns the exit status: 0 on
// success, 1 on any failure ("error: " and the text on standard error), 2 on a usage error.
int run_launcher_release(std::span<const std::string_view> args);

}  // namespace wrenpatch_cli
