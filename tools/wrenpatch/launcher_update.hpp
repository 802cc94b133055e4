// `wrenpatch launcher-update`: the launcher's own update check, download and signature
// verification, run by a studio against its update endpoint before players see a release.
#pragma once

#include "command.hpp"

namespace wrenpatch_cli {

// Its help text, shown for --help and after a usage error.
extern const std::string_view kLauncherUpdateHelp;

// Runs the command with its options, read by its entry of the command table (main.cpp). Returns
// the exit status (command.hpp).
int run_launcher_update(const CommandSpec& spec, const Args& args);

}  // namespace wrenpatch_cli
