#include "commands.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "download_speed.hpp"
#include "progress_relay.hpp"
#include "wrenpatch/apply.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/survey.hpp"

namespace launcher {

wrenpatch::Result<wrenpatch::Patcher> open_patcher(const Config& config, const shell::App& app,
                                                   const wrenpatch::Clock* clock) {
  auto dir = game_dir(config, app);
  if (!dir) return std::unexpected(std::move(dir).error());
  return patcher_for(config, app, std::move(*dir), clock);
}

wrenpatch::Patcher patcher_for(const Config& config, const shell::App& app,
                               std::filesystem::path dir, const wrenpatch::Clock* clock) {
  wrenpatch::PatcherOptions options;
  options.clock = clock;
  options.stop = app.stopping();
  options.content_pubkey = config.content_pubkey;
  options.content_product = config.content_product;
  options.content_channel = config.content_channel;
  options.rate_limit = load_download_limit(app);
  return wrenpatch::Patcher(std::move(dir), content_urls(config.content_url), options);
}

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
  auto patcher = open_patcher(config, app, clock);
  if (!patcher) return std::unexpected(patcher.error().to_string());
  ProgressRelay relay(app);
  std::size_t rebuilt = 0;
  auto version = wrenpatch::update(*patcher, config.platform, repair, relay.callback(), &rebuilt);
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
