// Where the launcher keeps the game: one answer for every command that touches the game folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "config.hpp"
#include "shell.hpp"
#include "wrenpatch/error.hpp"

namespace launcher {

// The settings key of the folder the player chose for the game: an absolute path (UTF-8 text).
inline constexpr std::string_view kGameFolderKey = "game_folder";

// The settings key of a move of the game that began and has not settled yet:
// {"from": the old folder, "to": the new one}, both absolute paths (UTF-8 text). Written before the
// move changes anything and dropped once it has settled (see `move_game` in move_command.hpp), so
// that a launcher that finds it at its start knows that a move was cut short.
inline constexpr std::string_view kMovingKey = "moving";

// The default game folder: the application's local data folder joined with the configured folder
// name (`Config::game_folder_name`). Fails with the data folder resolver's error.
wrenpatch::Result<std::filesystem::path> default_game_dir(const Config& config,
                                                          const shell::App& app);

// The game folder: the one the player chose (kept in the settings, settings.hpp), or the default
// when none is kept or what is kept is not an absolute path. When the settings keep a move that
// was cut short (kMovingKey), it is settled first (`wrenpatch::settle_move`): the folder that holds
// the game becomes the chosen one, and the move is dropped from the settings once the other folder
// is tidied. Fails with a sentence while a move runs in this process (the game is in neither
// place for other commands then), and with the data folder resolver's error.
wrenpatch::Result<std::filesystem::path> game_dir(const Config& config, const shell::App& app);

// Makes `folder` the game folder in the settings object `settings` (under kGameFolderKey), or drops
// the key when it is the default folder in the data folder `data`.
void keep_game_folder(shell::Json& settings, const Config& config,
                      const std::filesystem::path& data, const std::filesystem::path& folder);

// The right to move the game, held by the one move that runs at a time for its whole run; empty
// (false) when another move holds it. While it is held, `game_dir` fails for a kept move instead of
// settling it. Thread-safe.
class MoveHold {
 public:
  explicit MoveHold(std::unique_lock<std::mutex> lock);
  MoveHold(const MoveHold&) = delete;
  MoveHold& operator=(const MoveHold&) = delete;
  ~MoveHold();
  explicit operator bool() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};
MoveHold hold_game_folder();

// `game_dir` for the holder of `hold_game_folder`, which settles a kept move without waiting.
wrenpatch::Result<std::filesystem::path> game_dir_while_held(const Config& config,
                                                             const shell::App& app);

}  // namespace launcher
