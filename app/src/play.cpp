#include "play.hpp"

#include <system_error>
#include <utility>

#include "game_dir.hpp"
#include "platform/process.hpp"
#include "wrenpatch/game_layout.hpp"
#include "wrenpatch/manifest.hpp"

namespace launcher {

std::expected<void, std::string> start_game(const std::filesystem::path& game_dir) {
  // An update that was cut off leaves some files new and some old under the old record; only
  // finishing the update (or a repair) makes the folder one release again.
  std::error_code ec;
  if (std::filesystem::exists(wrenpatch::marker_path(game_dir), ec)) {
    return std::unexpected(std::string(kUnfinishedUpdateText));
  }
  // A missing, unreadable or damaged record all mean the same to the player. The record's paths
  // were checked when it was read: `launch` cannot leave the game folder.
  const std::optional<wrenpatch::Manifest> installed = wrenpatch::read_installed(game_dir);
  if (!installed) return std::unexpected(std::string(kNotInstalledText));
  const std::filesystem::path program = wrenpatch::launch_path(game_dir, *installed);
  if (auto started = platform::start_detached(program, game_dir); !started) {
    return std::unexpected(std::string(kStartFailedPrefix) + started.error().to_string());
  }
  return {};
}

shell::CommandResult play(const Config& config, const shell::Json&, shell::App& app) {
  auto dir = game_dir(config, app);
  if (!dir) return std::unexpected(dir.error().to_string());
  if (auto started = start_game(*dir); !started) {
    return std::unexpected(std::move(started).error());
  }
  // The shell closes the window and ends the process once its event loop has stopped.
  app.exit(0);
  return shell::Json(nullptr);
}

}  // namespace launcher
