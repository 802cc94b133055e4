#include "game_dir.hpp"

#include <string>
#include <utility>

#include "settings.hpp"

namespace launcher {

wrenpatch::Result<std::filesystem::path> default_game_dir(const Config& config,
                                                          const shell::App& app) {
  auto data = app.local_data_dir();
  if (!data) return std::unexpected(std::move(data).error());
  return *data / config.game_folder_name;
}

wrenpatch::Result<std::filesystem::path> game_dir(const Config& config, const shell::App& app) {
  auto data = app.local_data_dir();
  if (!data) return std::unexpected(std::move(data).error());
  const shell::Json settings = read_settings(*data);
  const auto it = settings.find(kGameFolderKey);
  if (it != settings.end() && it->is_string()) {
    const std::filesystem::path chosen = path_from_utf8(it->get<std::string>());
    if (chosen.is_absolute()) return chosen.lexically_normal();
  }
  return *data / config.game_folder_name;
}

}  // namespace launcher
