// The update check, the download with its verification, and the self_update command's steps,
// with the memory of the last installed update (kUpdateAttemptFile in the data folder).
#include <cstdio>
#include <filesystem>
#include <fstream>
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

// An update that self_update installed, as its data folder remembers it.
struct Attempt {
  SemVer version;
  std::string version_text;
  std::chrono::system_clock::time_point time;
};

using Seconds = std::chrono::duration<std::int64_t>;

// The remembered attempt; nothing when there is none or the file says something else.
std::optional<Attempt> read_attempt(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string version_line;
  std::string time_line;
  if (!std::getline(in, version_line) || !std::getline(in, time_line)) return std::nullopt;
  if (!version_line.starts_with("version ") || !time_line.starts_with("time ")) return std::nullopt;
  Attempt attempt;
  attempt.version_text = version_line.substr(8);
  auto version = parse_semver(attempt.version_text);
  if (!version) return std::nullopt;
  attempt.version = *version;
  const std::string seconds = time_line.substr(5);
  if (seconds.empty() || seconds.size() > 18 ||
      seconds.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  attempt.time = std::chrono::system_clock::time_point(Seconds(std::stoll(seconds)));
  return attempt;
}

std::string attempt_text(const std::string& version, std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<Seconds>(time.time_since_epoch()).count();
  return "version " + version + "\ntime " + std::to_string(seconds) + "\n";
}

// "2024-05-01T12:00:00Z".
std::string utc_text(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(seconds - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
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
  // An update that this launcher's version has reached took: it is forgotten.
  const auto now = std::chrono::system_clock::now();
  const std::filesystem::path attempt_file =
      config.data_dir.empty() ? std::filesystem::path() : config.data_dir / kUpdateAttemptFile;
  std::optional<Attempt> attempt;
  if (!attempt_file.empty()) attempt = read_attempt(attempt_file);
  const SemVer current = *parse_semver(config.current_version);
  if (attempt && precedence(current, attempt->version) >= 0) {
    std::error_code ec;
    std::filesystem::remove(attempt_file, ec);
    attempt.reset();
    if (hooks.updated) hooks.updated(config.current_version);
  }

  auto found = check_for_update(config);
  if (!found) {
    if (hooks.check_failed) hooks.check_failed(found.error());
    return {};
  }
  if (!*found) return {};
  const Update& update = **found;

  // The same update installed a short while ago, and this launcher still reports an older
  // version: installing it again would only repeat that (a release whose program calls itself
  // older restarts into the same update forever). A clock set back counts as a short while.
  if (attempt && precedence(*parse_semver(update.version), attempt->version) == 0 &&
      now - attempt->time < kUpdateAttemptMemory && attempt->time - now < kUpdateAttemptMemory) {
    if (hooks.not_retried) {
      hooks.not_retried(update, "launcher update " + update.version +
                                    " was installed but this launcher still reports " +
                                    config.current_version + "; not trying it again until " +
                                    utc_text(attempt->time + kUpdateAttemptMemory));
    }
    return {};
  }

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
  // Remembered before the new launcher starts, which then tells whether it took. Without the
  // memory (a folder that cannot be written) the update works all the same.
  if (!attempt_file.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(config.data_dir, ec);
    (void)replace_file(attempt_file,
                       attempt_text(update.version, std::chrono::system_clock::now()));
  }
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
