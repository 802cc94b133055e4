#include "play.hpp"

#include <utility>

#include "platform/process.hpp"
#include "wrenpatch/manifest.hpp"

namespace launcher {

std::expected<void, std::string> start_game(const std::filesystem::path& game_dir) {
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
  auto data_dir = app.local_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error().to_string());
  if (auto started = start_game(*data_dir / config.game_folder_name); !started) {
    return std::unexpected(std::move(started).error());
  }
  // The shell closes the window and ends the process once its event loop has stopped.
  app.exit(0);
  return shell::Json(nullptr);
}

}  // namespace launcher
