// The commands the page invokes, and the one operation every game command starts with.
//
// Each command function runs to completion on the thread that calls it (the shell runs `check` and
// `update` on a blocking worker); none keeps anything between calls.
#pragma once

#include <vector>

#include "config.hpp"
#include "shell.hpp"
#include "wrenpatch/clock.hpp"
#include "wrenpatch/error.hpp"
#include "wrenpatch/patcher.hpp"

namespace launcher {

// A command as the table registers it: the configuration, the page's (checked) arguments and the
// application (events, local data folder, exit request).
using CommandFn = shell::CommandResult (*)(const Config& config, const shell::Json& args,
                                           shell::App& app);

// The game folder: the application's local data folder joined with "game". Creates nothing.
wrenpatch::Result<std::filesystem::path> game_dir(const Config& config, const shell::App& app);

// Resolves the game folder and builds a fresh Patcher for it and the content URL. Fails with the
// path resolver's error. `clock` is for tests; null means the real clock.
wrenpatch::Result<wrenpatch::Patcher> open_patcher(const Config& config, const shell::App& app,
                                                   const wrenpatch::Clock* clock = nullptr);

// {"installed": version or null, "online": bool, "needs_update": bool}. Never fails for an
// unreachable server or a bad manifest (that is `online` false); sends "checking" progress during
// a full check.
shell::CommandResult check(const Config& config, const shell::Json& args, shell::App& app);

// Installs, updates or repairs (args "repair": bool, already checked by the bridge) and gives the
// installed version. Fails with the fetch's outermost message, or the whole chain of an apply
// failure.
shell::CommandResult update(const Config& config, const shell::Json& args, shell::App& app);

// The launcher's own update: null when there is none (or the check fails in any way), one
// "launcher" progress event when there is, then the download, the signature check and the
// hand-off, after which the launcher ends or restarts; fails with the text of those steps.
shell::CommandResult self_update(const Config& config, const shell::Json& args, shell::App& app);

// Keeps the launcher's own arguments for a restart after a self-update.
void remember_start_arguments(int argc, char** argv);

// The command table the window's bridge serves.
shell::CommandTable command_table(const Config& config);

}  // namespace launcher
