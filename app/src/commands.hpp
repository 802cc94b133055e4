// The commands the page invokes, and the one operation every game command starts with.
//
// Each command function runs to completion on the thread that calls it (the shell runs `check` and
// `update` on a blocking worker); none keeps anything between calls.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config.hpp"
#include "game_dir.hpp"
#include "shell.hpp"
#include "wrenpatch/clock.hpp"
#include "wrenpatch/error.hpp"
#include "wrenpatch/patcher.hpp"

namespace launcher {

// A command as the table registers it: the configuration, the page's (checked) arguments and the
// application (events, local data folder, exit request).
using CommandFn = shell::CommandResult (*)(const Config& config, const shell::Json& args,
                                           shell::App& app);

// Resolves the game folder and builds a fresh Patcher for it and the content URL, held to the
// player's download speed (download_speed.hpp). Fails with the path resolver's error. `clock` is for tests; null means the real clock.
// The Patcher stops when `stop` is requested, by default when the application stops.
wrenpatch::Result<wrenpatch::Patcher> open_patcher(const Config& config, const shell::App& app,
                                                   const wrenpatch::Clock* clock = nullptr,
                                                   std::optional<std::stop_token> stop = {});

// The same Patcher for the folder `dir` instead of the game folder (a folder the player is
// choosing).
wrenpatch::Patcher patcher_for(const Config& config, const shell::App& app,
                               std::filesystem::path dir, const wrenpatch::Clock* clock = nullptr,
                               std::optional<std::stop_token> stop = {});

// {"installed": version or null, "online": bool, "needs_update": bool, "server_error": bool,
// "paused": {"done", "total"} of a paused update to resume (pause.hpp), or null}.
// Never fails for an unreachable server or a bad manifest (that is `online` false, with
// `server_error` true when the server answered but wrongly: an error status or a manifest that
// cannot be read); sends "checking" progress during a full check.
shell::CommandResult check(const Config& config, const shell::Json& args, shell::App& app);

// Installs, updates or repairs (args "repair": bool, already checked by the bridge) and gives
// {"version": the installed version, "rebuilt": how many files it wrote anew}, or, when the player
// paused it (the `pause` command), {"version": null, "paused": true, "done", "total"} with the
// download's figures, kept in the settings for the next start. Starting clears a kept pause.
// Fails with the whole chain of the failure (a failed manifest fetch included,
// so that the page can say why), except for a chunk that could not be downloaded and an update
// that does not fit on the disk, which fail with one sentence for the player (see
// update_failure_text). Every failure's whole chain is also
// written to standard error as one line.
shell::CommandResult update(const Config& config, const shell::Json& args, shell::App& app);

// `update` with its flag decoded; `clock` is for tests (null means the real clock).
shell::CommandResult run_update(const Config& config, bool repair, shell::App& app,
                                const wrenpatch::Clock* clock);

// The text a failed update gives the page for an engine error.
std::string update_failure_text(const wrenpatch::Error& error);

// The launcher's own update: {"version": this launcher's version, "updated": whether this is the
// first start since the launcher updated itself} when there is none (or the check fails in any
// way, or this user cannot replace the launcher's file: one line on standard error then), one
// "launcher"
// progress event when there is, then the download, the signature check and the hand-off, after
// which the launcher ends, or its window closes with a restart of the new launcher pending (see
// restart_if_requested); fails with the text of those steps, a new launcher that cannot start
// among them.
shell::CommandResult self_update(const Config& config, const shell::Json& args, shell::App& app);

// Keeps the launcher's own arguments for a restart after a self-update.
void remember_start_arguments(int argc, char** argv);

// Called on the main thread once the window, its web processes and the command workers are gone:
// when a self-update arranged a restart, starts the new launcher in place of this process with
// the remembered arguments (every descriptor but the standard three closed). Gives nothing when no
// restart is pending, and the failure text when the restart failed; never returns otherwise.
std::optional<std::string> restart_if_requested();

// The command table the window's bridge serves.
shell::CommandTable command_table(const Config& config);

}  // namespace launcher
