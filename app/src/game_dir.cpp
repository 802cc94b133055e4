/*
 * Works out the game folder's path afresh on each call, without checking that the folder exists.
 */
#include "game_dir.hpp"

#include <utility>

namespace launcher {

wrenpatch::Result<std::filesystem::path> game_dir(const Config& config, const shell::App& app) {
  auto data = app.local_data_dir();
  if (!data) return std::unexpected(std::move(data).error());
  return *data / config.game_folder_name;
}

}  // namespace launcher
