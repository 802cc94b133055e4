// Where the launcher keeps the game: one answer for every command that touches the game folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "config.hpp"
#include "shell.hpp"
#include "wrenpatch/error.hpp"

namespace launcher {

// The settings key of the folder the player chose for the game: an absolute path (UTF-8 text).
inline constexpr std::string_view kGameFolderKey = "game_folder";

// The default game folder: the application's local data folder joined with the configured folder
// name (`Config::game_folder_name`). Fails with the data folder resolver's error.
wrenpatch::Result<std::filesystem::path> default_game_dir(const Config& config,
                                                          const shell::App& app);

// The game folder: the one the player chose (kept in the settings, settings.hpp), or the default
// when none is kept or what is kept is not an absolute path. Creates nothing.
wrenpatch::Result<std::filesystem::path> game_dir(const Config& config, const shell::App& app);

}  // namespace launcher
