#include "commands.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "download_speed.hpp"
#include "pause.hpp"
#include "progress_relay.hpp"
#include "wrenpatch/apply.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/survey.hpp"

namespace launcher {

wrenpatch::Result<wrenpatch::Patcher> open_patcher(const Config& config, const shell::App& app,
                                                   const wrenpatch::Clock* clock,
                                                   std::optional<std::stop_token> stop) {
  auto dir = game_dir(config, app);
  if (!dir) return std::unexpected(std::move(dir).error());
  return patcher_for(config, app, std::move(*dir), clock, std::move(stop));
}

wrenpatch::Patcher patcher_for(const Config& config, const shell::App& app,
                               std::filesystem::path dir, const wrenpatch::Clock* clock,
                               std::optional<std::stop_token> stop) {
  wrenpatch::PatcherOptions options;
  options.clock = clock;
  options.stop = stop ? std::move(*stop) : app.stopping();
  options.content_pubkey = config.content_pubkey;
  options.content_product = config.content_product;
  options.content_channel = config.content_channel;
  options.rate_limit = load_download_limit(app);
  return wrenpatch::Patcher(std::move(dir), content_urls(config.content_url), options);
}

namespace {

// What `check` says of a paused update: its figures while there is one to resume (the server
// offers the release it was installing, and an update is needed), else null. A kept pause with
// nothing left to resume (the update finished some other way, or another release came out) is
// forgotten; offline, it is kept for a start that can tell.
shell::Json paused_answer(const shell::App& app, const wrenpatch::CheckStatus& status) {
  const auto data = app.local_data_dir();
  if (!data) return nullptr;
  const auto paused = saved_pause(*data);
  if (!paused || !status.online) return nullptr;
  if (paused->release != status.available || (!status.needs_update && status.installed)) {
    (void)save_pause(*data, std::nullopt);
    return nullptr;
  }
  return shell::Json{{"done", paused->done}, {"total", paused->total}};
}

}  // namespace

shell::CommandResult check(const Config& config, const shell::Json&, shell::App& app) {
  auto patcher = open_patcher(config, app);
  if (!patcher) return std::unexpected(patcher.error().to_string());
  ProgressRelay relay(app);
  const wrenpatch::CheckStatus status =
      wrenpatch::check(*patcher, config.platform, relay.callback());
  shell::Json result = shell::Json::object();
  result["installed"] = status.installed ? shell::Json(*status.installed) : shell::Json(nullptr);
  result["online"] = status.online;
  result["needs_update"] = status.needs_update;
  result["server_error"] = status.server_error;
  result["paused"] = paused_answer(app, status);
  // The page says it in a sentence; the log keeps the whole chain for support.
  if (!status.online) {
    std::fprintf(stderr, "check: the update server can't be used: %s\n", status.problem.c_str());
    std::fflush(stderr);
  }
  return result;
}

std::string update_failure_text(const wrenpatch::Error& error) {
  // The chain of a chunk that could not be had names a URL, a hash and a decoder's complaint:
  // that is for the log, not for the player.
  if (error.kind() == wrenpatch::Error::Kind::chunk_download) {
    return "Some game files could not be downloaded from the update server. Trying again later "
           "may help.";
  }
  // A whole sentence for the player already, whatever steps it passed through.
  if (error.kind() == wrenpatch::Error::Kind::disk_space) return error.innermost();
  return error.to_string();
}

shell::CommandResult run_update(const Config& config, bool repair, shell::App& app,
                                const wrenpatch::Clock* clock) {
  // An update that starts is no longer paused: the kept pause gives its figures to this run and
  // goes (a completed update leaves none, a paused one keeps its own).
  const auto data = app.local_data_dir();
  std::optional<PausedUpdate> resumed = data ? saved_pause(*data) : std::nullopt;
  if (resumed) (void)save_pause(*data, std::nullopt);
  UpdateRun run(app.stopping(), std::move(resumed));
  auto patcher = open_patcher(config, app, clock, run.token());
  if (!patcher) return std::unexpected(patcher.error().to_string());
  ProgressRelay relay(app);
  const auto progress = [&run, &relay](const wrenpatch::Progress& p) {
    relay.report(run.follow(p));
  };
  std::size_t rebuilt = 0;
  auto version = wrenpatch::update(*patcher, config.platform, repair, progress, &rebuilt);
  if (!version && run.paused() && version.error().error.kind() == wrenpatch::Error::Kind::stopped) {
    // Stopped at the player's request: kept for the next start, which offers to resume it.
    const PausedUpdate paused{version.error().release, run.done(), run.total()};
    if (data && !paused.release.empty()) {
      if (auto kept = save_pause(*data, paused); !kept) {
        std::fprintf(stderr, "update: the pause can't be kept: %s\n",
                     kept.error().to_string().c_str());
        std::fflush(stderr);
      }
    }
    return shell::Json{
        {"version", nullptr}, {"paused", true}, {"done", paused.done}, {"total", paused.total}};
  }
  if (!version) {
    const wrenpatch::Error& error = version.error().error;
    // The whole chain goes to the log on one line, whatever the page is shown, for support.
    std::string line = error.to_string();
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::fprintf(stderr, "update failed: %s\n", line.c_str());
    std::fflush(stderr);
    return std::unexpected(update_failure_text(error));
  }
  // The version now installed, and how many files were written anew (a repair's page says how
  // many it restored).
  return shell::Json{{"version", *version}, {"rebuilt", rebuilt}};
}

shell::CommandResult update(const Config& config, const shell::Json& args, shell::App& app) {
  return run_update(config, args.at("repair").get<bool>(), app, nullptr);
}

}  // namespace launcher
