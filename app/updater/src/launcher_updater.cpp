// The update check, the download with its verification, and the self_update command's steps.
#include <filesystem>
#include <system_error>

#include "launcher_updater/minisign.hpp"
#include "launcher_updater/updater.hpp"

namespace launcher::updater {
namespace {

using wrenpatch::Error;
using wrenpatch::fail;
using wrenpatch::Result;
using wrenpatch::Status;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Result<std::filesystem::path> launcher_file(const UpdaterConfig& config) {
  if (config.executable.empty()) return current_executable();
  // Through a link, the file it points to is the launcher to replace.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical(config.executable, ec);
  if (ec) return std::unexpected(Error(ec.message()).context("finding the launcher executable"));
  return exe;
}

std::string endpoint_url(std::string_view endpoint, std::string_view current_version,
                         const Target& target) {
  std::string url(endpoint);
  std::string bundle = target.bundle.empty() ? "unknown" : target.bundle;
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"current_version", current_version},
      {"target", target.os},
      {"arch", target.arch},
      {"bundle_type", bundle},
  };
  for (const auto& [name, value] : fields) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return url;
}

Status validate_config(const UpdaterConfig& config) {
  if (!is_url(config.endpoint)) return fail("the update endpoint is not a valid URL");
  if (!parse_semver(config.current_version)) {
    return fail("the launcher's version \"" + config.current_version +
                "\" is not a semantic version");
  }
  return {};
}

Result<std::optional<Update>> check_for_update(const UpdaterConfig& config) {
  if (auto valid = validate_config(config); !valid) return std::unexpected(valid.error());
  SemVer current = *parse_semver(config.current_version);
  std::string url = endpoint_url(config.endpoint, config.current_version, config.target);
  auto context = "checking for a launcher update at " + url;

  HttpLimits limits;
  limits.body_limit = kMaxDocumentBytes;
  limits.deadline = config.check_timeout;
  limits.stop = config.stop;
  auto response = http_get(url, "application/json", limits, config.transport);
  if (!response) return std::unexpected(std::move(response.error()).context(context));
  if (response->status == 204) return std::nullopt;
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(Error(failed_status_text("Check", response->status)).context(context));
  }
  auto doc = parse_release_document(response->text());
  if (!doc) {
    return std::unexpected(
        std::move(doc.error()).context("invalid launcher release document").context(context));
  }
  if (precedence(doc->version, current) <= 0) return std::nullopt;
  auto entry = select_platform(*doc, config.target);
  if (!entry) return std::unexpected(std::move(entry.error()).context(context));
  return Update{doc->version_text, std::move(entry->url), std::move(entry->signature),
                std::move(doc->notes), std::move(doc->pub_date)};
}

Result<std::vector<std::uint8_t>> download_and_verify(
    const Update& update, const UpdaterConfig& config,
    const std::function<void(const TransferProgress&)>& progress) {
  HttpLimits limits;
  limits.body_limit = kMaxInstallerBytes;
  limits.stall_window = config.download_stall_window;
  limits.min_bytes_per_second = config.download_min_bytes_per_second;
  limits.budget = config.download_budget;
  limits.stop = config.stop;
  limits.progress = progress;
  auto response = http_get(update.url, "application/octet-stream", limits, config.transport);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    return fail(failed_status_text("Download", response->status));
  }
  std::vector<std::uint8_t> bytes = std::move(response->body);
  if (auto verified = verify_update(bytes, update.signature, config.pubkey, update.version);
      !verified) {
    return std::unexpected(verified.error());
  }
  return bytes;
}

Status self_update(const UpdaterConfig& config, const SelfUpdateHooks& hooks) {
  // A configuration that cannot drive an updater finds no update.
  if (auto valid = validate_config(config); !valid) {
    if (hooks.check_failed) hooks.check_failed(valid.error());
    return {};
  }
  // The file to replace is found before anything replaces it (afterwards the running program's
  // code lives in a removed file).
  UpdaterConfig target = config;
  auto launcher = launcher_file(config);
  if (launcher) {
    target.executable = *launcher;
    remove_stale_updates(*launcher);
  }
  auto found = check_for_update(config);
  if (!found) {
    if (hooks.check_failed) hooks.check_failed(found.error());
    return {};
  }
  if (!*found) return {};
  const Update& update = **found;

  // A launcher this user cannot replace (installed by someone else, on a read-only mount) gets
  // its updates from whoever installed it: the release is not installable here, and the launcher
  // goes on. Deciding it now downloads nothing.
  auto replaceable =
      launcher ? check_replaceable(*launcher) : Status(std::unexpected(launcher.error()));
  if (!replaceable) {
    if (hooks.not_installable) hooks.not_installable(update, replaceable.error());
    return {};
  }

  if (hooks.downloading) hooks.downloading(update);
  auto bytes = download_and_verify(update, config, hooks.download_progress);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto handoff = install_update(*bytes, target);
  if (!handoff) return std::unexpected(std::move(handoff.error()));
  // The new launcher is in place: the memory goes before the restart.
  bytes->clear();
  bytes->shrink_to_fit();
  if (*handoff == Handoff::installer_started) {
    if (hooks.exit) hooks.exit(0);
  } else if (hooks.restart) {
    return hooks.restart(target.executable);
  }
  return {};
}

}  // namespace launcher::updater
