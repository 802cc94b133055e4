#include "commands.hpp"

#include <string>
#include <utility>

#include "progress_relay.hpp"
#include "wrenpatch/apply.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/survey.hpp"

namespace launcher {

wrenpatch::Result<std::filesystem::path> game_dir(const Config& config, const shell::App& app) {
  auto data = app.local_data_dir();
  if (!data) return std::unexpected(std::move(data).error());
  return *data / config.game_folder_name;
}

wrenpatch::Result<wrenpatch::Patcher> open_patcher(const Config& config, const shell::App& app,
                                                   const wrenpatch::Clock* clock) {
  auto dir = game_dir(config, app);
  if (!dir) return std::unexpected(std::move(dir).error());
  wrenpatch::PatcherOptions options;
  options.clock = clock;
  options.stop = app.stopping();
  return wrenpatch::Patcher(std::move(*dir), config.content_url, options);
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
  return result;
}

shell::CommandResult update(const Config& config, const shell::Json& args, shell::App& app) {
  const bool repair = args.at("repair").get<bool>();
  auto patcher = open_patcher(config, app);
  if (!patcher) return std::unexpected(patcher.error().to_string());
  ProgressRelay relay(app);
  auto version = wrenpatch::update(*patcher, config.platform, repair, relay.callback());
  if (!version) {
    const wrenpatch::Error& error = version.error().error;
    return std::unexpected(version.error().manifest ? error.outermost() : error.to_string());
  }
  return shell::Json(*version);
}

}  // namespace launcher
