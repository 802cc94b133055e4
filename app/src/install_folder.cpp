#include "install_folder.hpp"

#include <utility>

#include "game_dir.hpp"
#include "settings.hpp"

namespace launcher {

shell::CommandResult choose_folder(const Config& config, const shell::Json&, shell::App& app) {
  auto start = game_dir(config, app);
  if (!start) return std::unexpected(start.error().to_string());
  auto picked = app.choose_folder(*start);
  if (!picked) return std::unexpected(picked.error().to_string());
  if (!*picked) return shell::Json{{"path", nullptr}};
  return shell::Json{{"path", path_to_utf8(**picked)}};
}

}  // namespace launcher
