// The `self_update` command: the launcher's own update, through the updater library.
#include <string>
#include <vector>

#include "commands.hpp"
#include "launcher_updater/updater.hpp"

namespace launcher {

namespace {

std::vector<std::string>& start_arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

}  // namespace

void remember_start_arguments(int argc, char** argv) {
  start_arguments().assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

shell::CommandResult self_update(const Config& config, const shell::Json&, shell::App& app) {
  namespace up = launcher::updater;
  up::UpdaterConfig updater;
  updater.endpoint = config.updater.endpoint;
  updater.pubkey = config.updater.pubkey;
  updater.current_version = config.version;
  if (auto mode = up::install_mode_from_name(config.updater.windows_install_mode)) {
    updater.install_mode = *mode;
  }
  updater.launcher_args = start_arguments();
  // Plain http to 127.0.0.1 only where the compiled-in settings say so (test builds).
  updater.transport.allow_http_loopback = config.updater.allow_insecure_transport;

  const auto done = up::self_update(
      updater,
      {.emit = [&app](std::string_view event,
                      const nlohmann::ordered_json& payload) { app.emit(event, payload); },
       .exit = [&app](int status) { app.exit(status); },
       .restart =
           [&updater](const std::filesystem::path& executable) {
             // The new program takes this process's place; the window goes with the old one.
             (void)up::restart_launcher(executable, updater.launcher_args);
           }});
  if (!done) return std::unexpected(done.error());
  return shell::Json(nullptr);
}

}  // namespace launcher
