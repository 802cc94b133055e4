// The command table: the commands the page may invoke. Each entry names the command, where it
// runs (sync: on the window's thread inside the bridge; async: on a blocking worker), the arguments
// the bridge checks before it runs, and its function (a `CommandFn`).
#include <string>
#include <utility>

#include "commands.hpp"
#include "download_speed.hpp"
#include "install_folder.hpp"
#include "move_command.hpp"
#include "pause.hpp"
#include "play.hpp"

namespace launcher {

namespace {

shell::Command entry(const Config& config, std::string name, shell::Mode mode,
                     std::vector<shell::Arg> args, CommandFn fn) {
  return {std::move(name), mode, std::move(args),
          [&config, fn](const shell::Json& call_args, shell::App& app) {
            return fn(config, call_args, app);
          }};
}

}  // namespace

shell::CommandTable command_table(const Config& config) {
  using shell::Mode;
  return shell::CommandTable({
      entry(config, "check", Mode::async, {}, &check),
      entry(config, "update", Mode::async, {{"repair", shell::ArgType::boolean}}, &update),
      entry(config, "play", Mode::sync, {}, &play),
      entry(config, "self_update", Mode::async, {}, &self_update),
      // The player's download speed: read or changed beside any other command.
      entry(config, "download_speed", Mode::async, {}, &download_speed),
      // The system's folder picker; it waits on the player, so it holds a worker, not the window.
      entry(config, "choose_folder", Mode::async, {}, &choose_folder),
      // Where the first install goes: read, or checked and kept (it may ask the update server).
      entry(config, "install_folder", Mode::async, {}, &install_folder),
      // Moves the installed game to the folder given, with "moving" progress.
      entry(config, "move_game", Mode::async, {{"path", shell::ArgType::string}}, &move_game),
      // Asks the running update to stop where it can go on from; answers at once.
      entry(config, "pause", Mode::sync, {}, &pause),
  });
}

}  // namespace launcher
