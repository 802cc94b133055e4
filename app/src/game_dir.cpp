#include "game_dir.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "settings.hpp"
#include "wrenpatch/move.hpp"

namespace launcher {

namespace {

// Held by a move for its whole run, and by a settling of a kept move while it runs.
std::mutex g_game_folder;
// Whether the holder of `g_game_folder` is a move (rather than a short settling).
std::atomic<bool> g_move_running{false};

// The folder the settings choose, or the default.
std::filesystem::path chosen_game_dir(const Config& config, const std::filesystem::path& data,
                                      const shell::Json& settings) {
  const auto it = settings.find(kGameFolderKey);
  if (it != settings.end() && it->is_string()) {
    const std::filesystem::path chosen = path_from_utf8(it->get<std::string>());
    if (chosen.is_absolute()) return chosen.lexically_normal();
  }
  return data / config.game_folder_name;
}

// An absolute path kept under `key` of a JSON object, or nothing.
std::optional<std::filesystem::path> kept_path(const shell::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::filesystem::path path = path_from_utf8(it->get<std::string>());
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

void keep_game_folder(shell::Json& settings, const Config& config,
                      const std::filesystem::path& data, const std::filesystem::path& folder) {
  if (folder.lexically_normal() == (data / config.game_folder_name).lexically_normal()) {
    settings.erase(std::string(kGameFolderKey));
  } else {
    settings[std::string(kGameFolderKey)] = path_to_utf8(folder);
  }
}

namespace {

// Settles the move the settings keep, if any, and keeps the folder that holds the game as the
// chosen one. Gives that folder, or nothing when no move was kept. The caller holds the right to
// move the game.
std::optional<std::filesystem::path> settle_kept_move(const Config& config,
                                                      const std::filesystem::path& data,
                                                      const shell::Json& settings) {
  const auto it = settings.find(kMovingKey);
  if (it == settings.end()) return std::nullopt;
  const auto from = it->is_object() ? kept_path(*it, "from") : std::nullopt;
  const auto to = it->is_object() ? kept_path(*it, "to") : std::nullopt;
  if (!from || !to) {
    (void)change_settings(data, [](shell::Json& kept) { kept.erase(std::string(kMovingKey)); });
    return std::nullopt;
  }
  const wrenpatch::Settled settled = wrenpatch::settle_move(*from, *to);
  if (!settled.tidied) {
    std::fprintf(stderr, "tidying after the move of the game: %s\n",
                 settled.tidied.error().to_string().c_str());
    std::fflush(stderr);
  }
  const auto saved = change_settings(data, [&](shell::Json& kept) {
    keep_game_folder(kept, config, data, settled.game_dir);
    // Kept while the other folder is not tidied, so that the next start goes on with it.
    if (settled.tidied) kept.erase(std::string(kMovingKey));
  });
  if (!saved) {
    std::fprintf(stderr, "keeping the game's folder after its move: %s\n",
                 saved.error().to_string().c_str());
    std::fflush(stderr);
  }
  return settled.game_dir;
}

}  // namespace

wrenpatch::Result<std::filesystem::path> default_game_dir(const Config& config,
                                                          const shell::App& app) {
  auto data = app.local_data_dir();
  if (!data) return std::unexpected(std::move(data).error());
  return *data / config.game_folder_name;
}

MoveHold::MoveHold(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {
  if (lock_.owns_lock()) g_move_running.store(true);
}

MoveHold::~MoveHold() {
  if (lock_.owns_lock()) g_move_running.store(false);
}

MoveHold hold_game_folder() {
  return MoveHold(std::unique_lock(g_game_folder, std::try_to_lock));
}

wrenpatch::Result<std::filesystem::path> game_dir_while_held(const Config& config,
                                                             const shell::App& app) {
  auto data = app.local_data_dir();
  if (!data) return std::unexpected(std::move(data).error());
  const shell::Json settings = read_settings(*data);
  if (auto settled = settle_kept_move(config, *data, settings)) return settled->lexically_normal();
  return chosen_game_dir(config, *data, settings);
}

wrenpatch::Result<std::filesystem::path> game_dir(const Config& config, const shell::App& app) {
  auto data = app.local_data_dir();
  if (!data) return std::unexpected(std::move(data).error());
  const shell::Json settings = read_settings(*data);
  if (!settings.contains(kMovingKey)) return chosen_game_dir(config, *data, settings);
  // Another command may be settling the kept move (a short wait, then it is settled), or a move
  // may run (a refusal); a move that has just taken the lock says so a moment later.
  std::unique_lock hold(g_game_folder, std::defer_lock);
  while (!hold.try_lock()) {
    if (g_move_running.load()) {
      return std::unexpected(wrenpatch::Error("The game is being moved; wait until it is done."));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return game_dir_while_held(config, app);
}

}  // namespace launcher
