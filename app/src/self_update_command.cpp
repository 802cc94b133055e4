// The `self_update` command: the launcher's own update, through the updater library; and the
// restart into the new launcher once the window has gone.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "launcher_updater/updater.hpp"
#include "platform/command_line.hpp"

namespace launcher {

namespace {

namespace up = launcher::updater;

std::vector<std::string>& start_arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

// The new launcher to start once the window has gone; set on a command worker, read on the main
// thread after the workers have stopped.
struct PendingRestart {
  std::mutex mutex;
  std::optional<std::filesystem::path> executable;
};

PendingRestart& pending_restart() {
  static PendingRestart pending;
  return pending;
}

}  // namespace

void remember_start_arguments(int argc, char** argv) {
  start_arguments() = platform::launcher_arguments(argc, argv);
}

shell::CommandResult self_update(const Config& config, const shell::Json&, shell::App& app) {
  up::UpdaterConfig updater;
  updater.endpoint = config.updater.endpoint;
  updater.pubkey = config.updater.pubkey;
  updater.current_version = config.version;
  if (auto mode = up::install_mode_from_name(config.updater.windows_install_mode)) {
    updater.install_mode = *mode;
  }
  updater.launcher_args = start_arguments();
  // Where the launcher remembers the update it last installed (beside the game folder); without a
  // data folder it remembers nothing.
  if (auto data = app.local_data_dir()) updater.data_dir = *data;
  // Plain http to 127.0.0.1 only where the compiled-in settings say so (test builds).
  updater.transport.allow_http_loopback = config.updater.allow_insecure_transport;
  updater.transport.extra_ca_file = config.updater.extra_ca_file;
  // Closing the window ends the download and the writing of the new launcher at once.
  updater.stop = app.stopping();

  up::SelfUpdateHooks hooks;
  // The page shows "Updating the launcher" from the first of these events, with a bar once the
  // size is known; "seconds_left" is what is left of the download's time budget, after which the
  // launcher goes on without the update.
  hooks.downloading = [&app](const up::Update&) {
    app.emit("progress", shell::Json{{"phase", "launcher"}, {"done", 0}, {"total", 0}});
  };
  hooks.download_progress = [&app](const up::TransferProgress& progress) {
    shell::Json event{{"phase", "launcher"}, {"done", progress.received}, {"total", progress.total}};
    if (progress.time_left) {
      event["seconds_left"] = std::max<long long>(0, (progress.time_left->count() + 999) / 1000);
    }
    app.emit("progress", std::move(event));
  };
  // The page goes on to the game; the line says why for support.
  hooks.not_installable = [](const up::Update& update, const wrenpatch::Error& why) {
    std::fprintf(stderr,
                 "launcher update %s not installed: %s; updates of this installation come from "
                 "whoever installed it\n",
                 update.version.c_str(), why.to_string().c_str());
  };
  // The page goes on as with no update; the reason is one line for support.
  hooks.check_failed = [](const wrenpatch::Error& why) {
    std::fprintf(stderr, "launcher update check failed: %s\n", why.to_string().c_str());
  };
  // An update that did not raise this launcher's version is not installed again for a while; the
  // page goes on as with no update.
  hooks.not_retried = [](const up::Update&, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
  };
  // The first start since the launcher updated itself: the page says so once.
  bool updated = false;
  hooks.updated = [&updated](const std::string&) { updated = true; };
  hooks.exit = [&app](int status) { app.exit(status); };
  hooks.restart = [&app](const std::filesystem::path& executable) -> wrenpatch::Status {
    // Only a program that can start here is worth closing the window for.
    if (auto startable = up::check_startable(executable); !startable) return startable;
    {
      PendingRestart& pending = pending_restart();
      std::lock_guard lock(pending.mutex);
      pending.executable = executable;
    }
    // The window, the web processes and the workers go first; main then starts the new launcher
    // in this process's place.
    app.exit(0);
    return {};
  };
  // The whole chain goes to the log. The page goes on to the game when one is installed, and
  // shows the chain after its own "Something went wrong: " when none is.
  if (auto done = up::self_update(updater, hooks); !done) {
    std::fprintf(stderr, "launcher update failed: %s\n", done.error().to_string().c_str());
    return std::unexpected(done.error().to_string());
  }
  return shell::Json{{"version", config.version}, {"updated", updated}};
}

std::optional<std::string> restart_if_requested() {
  std::optional<std::filesystem::path> executable;
  {
    PendingRestart& pending = pending_restart();
    std::lock_guard lock(pending.mutex);
    executable = pending.executable;
  }
  if (!executable) return std::nullopt;
  return up::restart_launcher(*executable, start_arguments()).to_string();
}

}  // namespace launcher
