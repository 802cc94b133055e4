// Where the launcher keeps the game: one answer for every command that touches the game folder.
#pragma once

#include <filesystem>

#include "config.hpp"
#include "shell.hpp"
#include "wrenpatch/error.hpp"

namespace launcher {

// The game folder: the application's local data folder joined with the configured folder name
// (`Config::game_folder_name`). Fails with the data folder resolver's error. Creates nothing.
wrenpatch::Result<std::filesystem::path> game_dir(const Config& config, const shell::App& app);

}  // namespace launcher
