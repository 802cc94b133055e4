// Moving the installed game to another folder that the player chose.
#pragma once

#include "config.hpp"
#include "shell.hpp"

namespace launcher {

// The `move_game` command {"path": the new folder, absolute, UTF-8}: moves the installed game
// there (wrenpatch/move.hpp) with "moving" progress events ({"phase": "moving", "done", "total"}
// in bytes) and gives {"path": the new game folder}. The folder must be missing or empty and not
// the game folder itself, nor inside it or holding it; across disks it must have room for a copy.
//
// The settings say where the game is at every moment: before anything changes, the move is kept
// under kMovingKey beside the game folder; the new folder becomes the game folder (kGameFolderKey)
// as soon as the game is complete there; the move is dropped once the old folder is tidied. A
// launcher cut off at any moment finds the move kept and settles it at its next start (see
// `game_dir`), using whichever folder holds the complete game. While a move runs, the other
// commands that touch the game folder fail with a sentence.
//
// Fails with a sentence for the player: a refusal, a file that needs a repair first, too little
// room, a stop (the launcher closing), or what went wrong, with the game still where it was.
shell::CommandResult move_game(const Config& config, const shell::Json& args, shell::App& app);

}  // namespace launcher
