// The `play` command: starts the installed game and closes the launcher.
//
// The game is started from the installed record in the game folder, never from a release on the
// server, so it works offline and always starts the release that is on disk.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config.hpp"
#include "shell.hpp"

namespace launcher {

inline constexpr std::string_view kNotInstalledText = "The game isn't installed yet.";
inline constexpr std::string_view kStartFailedPrefix = "Couldn't start the game: ";
inline constexpr std::string_view kUnfinishedUpdateText =
    "The last update didn't finish. Connect to the internet so it can finish, or use Repair.";

// Reads the installed record of `game_dir` and starts the program it names (`launch` joined to
// the game folder) with no arguments, the game folder as its current folder, and the launcher's
// environment and standard streams; does not wait for it. Gives nothing once the game runs on its
// own, or the whole sentence the page shows: kUnfinishedUpdateText while an interrupted update's
// marker is present (the folder then holds a mix of two releases, which must not be started),
// kNotInstalledText when there is no usable record, kStartFailedPrefix and the system's text when
// the program cannot be started. Touches no file other than reading the record. Safe from any
// thread.
std::expected<void, std::string> start_game(const std::filesystem::path& game_dir);

// The command: resolves the game folder (the application's local data folder joined with the
// configured folder name), starts the game, then asks `app` to end the launcher with status 0 and
// resolves with null. On failure the launcher stays open and the call is rejected with the path
// resolver's text or start_game's. Runs in the bridge's handler on the window's thread.
shell::CommandResult play(const Config& config, const shell::Json& args, shell::App& app);

}  // namespace launcher
