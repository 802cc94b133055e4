// Where the game goes, as the player chooses it: the folder picker and what the page is told.
#pragma once

#include "config.hpp"
#include "shell.hpp"

namespace launcher {

// The `choose_folder` command: shows the system's folder picker, opened at the game folder, and
// gives {"path": the folder picked (UTF-8 text), or null when the player cancelled}. Fails with
// the reason when no picker can be shown.
shell::CommandResult choose_folder(const Config& config, const shell::Json& args, shell::App& app);

}  // namespace launcher
