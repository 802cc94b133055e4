#include "move_command.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "game_dir.hpp"
#include "install_folder.hpp"
#include "progress_relay.hpp"
#include "settings.hpp"
#include "wrenpatch/move.hpp"

namespace launcher {

namespace {

namespace fs = std::filesystem;

// The text a failed move gives the page.
std::string move_failure_text(const wrenpatch::Error& error, const fs::path& game) {
  if (error.kind() == wrenpatch::Error::Kind::stopped) {
    return "The move was stopped; the game is still in " + path_to_utf8(game) + ".";
  }
  // A whole sentence for the player already (a refusal, a repair needed, too little room).
  if (error.chain().size() == 1 || error.kind() == wrenpatch::Error::Kind::disk_space) {
    return error.innermost();
  }
  return "The game could not be moved: " + error.to_string();
}

}  // namespace

shell::CommandResult move_game(const Config& config, const shell::Json& args, shell::App& app) {
  auto data = app.local_data_dir();
  if (!data) return std::unexpected(data.error().to_string());
  const auto hold = hold_game_folder();
  if (!hold) return std::unexpected(std::string("The game is already being moved."));
  auto from = game_dir_while_held(config, app);
  if (!from) return std::unexpected(from.error().to_string());

  fs::path to = path_from_utf8(args.at("path").get<std::string>());
  if (!to.is_absolute()) {
    return std::unexpected(std::string("Choose the new folder by its full path."));
  }
  to = to.lexically_normal();
  if (!to.has_filename() && to.has_parent_path() && to != to.root_path()) to = to.parent_path();
  if (to == *from) return std::unexpected(std::string("The game is already in that folder."));
  // The same checks as the picker's (a system or launcher folder, one this user cannot write to),
  // whoever names the folder.
  if (auto checked = check_folder(config, app, to, FolderUse::move, std::nullopt, *from); !checked) {
    return std::unexpected(std::move(checked).error());
  }

  // Kept before anything changes: a launcher cut off from here on settles the move at its next
  // start.
  shell::Json moving = {{"from", path_to_utf8(*from)}, {"to", path_to_utf8(to)}};
  if (auto kept = change_settings(
          *data, [&](shell::Json& settings) { settings[std::string(kMovingKey)] = moving; });
      !kept) {
    return std::unexpected("The move could not start: " + kept.error().to_string());
  }
  ProgressRelay relay(app);
  const wrenpatch::Status moved = wrenpatch::move_game(
      *from, to,
      [&] {
        return change_settings(
            *data, [&](shell::Json& settings) { keep_game_folder(settings, config, *data, to); });
      },
      relay.callback(), app.stopping(),
      config.move_file_by_file ? wrenpatch::MoveWay::copy : wrenpatch::MoveWay::any);
  // Settled at once, as the next start would settle it: the folder that holds the game is the
  // game folder from now on, whatever happened.
  const wrenpatch::Settled settled = wrenpatch::settle_move(*from, to);
  if (!settled.tidied) {
    std::fprintf(stderr, "move_game: tidying after the move: %s\n",
                 settled.tidied.error().to_string().c_str());
  }
  const auto saved = change_settings(*data, [&](shell::Json& settings) {
    keep_game_folder(settings, config, *data, settled.game_dir);
    if (settled.tidied) settings.erase(std::string(kMovingKey));
  });
  if (!saved) {
    std::fprintf(stderr, "move_game: keeping the game's folder: %s\n",
                 saved.error().to_string().c_str());
  }
  if (!moved) {
    std::fprintf(stderr, "move_game: %s\n", moved.error().to_string().c_str());
    std::fflush(stderr);
    return std::unexpected(move_failure_text(moved.error(), settled.game_dir));
  }
  std::fflush(stderr);
  return shell::Json{{"path", path_to_utf8(settled.game_dir)}};
}

}  // namespace launcher
