// `wrenpatch launcher-release`: makes the folder a studio uploads for a launcher release: the
// installer and the Linux launcher, a minisign signature for each, and the release document
// latest.json, checked afterwards with the launcher's own verification.
#pragma once

#include "command.hpp"

namespace wrenpatch_cli {

// Its help text, shown for --help and after a usage error.
extern const std::string_view kLauncherReleaseHelp;

// Runs the command with its options, read by its entry of the command table (main.cpp). Returns
// the exit status (command.hpp).
int run_launcher_release(const CommandSpec& spec, const Args& args);

}  // namespace wrenpatch_cli
