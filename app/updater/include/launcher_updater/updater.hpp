// The launcher's updater: asks the update endpoint for a newer launcher, downloads its installer,
// verifies the minisign signature, and hands it to the system; plus `self_update`, those
// steps in the order the launcher takes them (the launcher's command turns the outcome into what
// the page sees).
//
// Nothing here keeps state between calls in memory; calls may run on any thread, several at once.
// `self_update` remembers across runs the update it last installed, in a file of the launcher's
// data folder (UpdaterConfig::data_dir), so that a release that does not raise the version the
// launcher reports is not installed again on every start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "launcher_updater/installer.hpp"
#include "launcher_updater/release_document.hpp"
#include "launcher_updater/semver.hpp"
#include "launcher_updater/update_http.hpp"
#include "wrenpatch/error.hpp"

namespace launcher::updater {

// The file of the data folder that remembers the last installed update ("version V" and "time T",
// Unix seconds, one a line), and how long it holds a launcher back from installing V again.
inline constexpr char kUpdateAttemptFile[] = "launcher-update-attempt";
inline constexpr std::chrono::hours kUpdateAttemptMemory{24};

// Largest release document read (1 MiB) and largest installer held in memory (512 MiB).
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{512} << 20;

// The operating system, architecture and bundle kind of this build ("linux", "x86_64",
// "appimage" here; "windows", "x86_64", "nsis" in the Windows build).
Target build_target();

struct UpdaterConfig {
  std::string endpoint;  // may hold the {{…}} placeholders
  std::string pubkey;    // Base64 of a minisign public-key file
  std::string current_version = "1.0.0";
  Target target = build_target();
  TransportPolicy transport;  // released launchers keep the defaults
  InstallMode install_mode = InstallMode::passive;
  std::vector<std::string> launcher_args;  // the launcher's own arguments, without the program
  // The launcher executable that a Linux update replaces; empty means the file that holds the
  // running program's code (see launcher_file).
  std::filesystem::path executable;
  // The launcher's per-user local data folder (the game folder's parent), which holds
  // kUpdateAttemptFile; empty: self_update remembers no attempt.
  std::filesystem::path data_dir;
  // The check counts as "no update" when the endpoint has not answered in full within this time.
  std::chrono::milliseconds check_timeout{10'000};
  // The installer download fails when any window of this length brings fewer than
  // `download_min_bytes_per_second` bytes per second (connecting included).
  std::chrono::milliseconds download_stall_window{30'000};
  std::uint64_t download_min_bytes_per_second = 1024;
  // The installer download's time budget (see TimeBudget): a minute, plus its size at 128 KiB per
  // second (a slow line; 10 MB get 80 s more), and given up from its tenth second on as soon as
  // its rate so far cannot make it. A launcher whose update host trickles thus goes on to the
  // game within seconds instead of hours.
  TimeBudget download_budget{std::chrono::milliseconds{60'000}, 128 * 1024,
                             std::chrono::milliseconds{10'000}};
  // Requested when the launcher is closing: the requests and the writing of the new launcher end
  // at their next step, leaving nothing behind.
  std::stop_token stop;
};

// An update the endpoint announced for this build.
struct Update {
  std::string version;  // announced, without leading "v"
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// The endpoint with "{{current_version}}", "{{target}}", "{{arch}}", "{{bundle_type}}" and their
// percent-encoded forms replaced.
std::string endpoint_url(std::string_view endpoint, std::string_view current_version,
                         const Target& target);

// Checks that the configuration can drive an updater (an endpoint that parses as a URL, a current
// version that is a semantic version).
wrenpatch::Status validate_config(const UpdaterConfig& config);

// Asks the endpoint. Nothing when it answers 204 or announces no version greater than the
// current one; an error for every other failure (transport, status, document, no platform entry).
wrenpatch::Result<std::optional<Update>> check_for_update(const UpdaterConfig& config);

// Downloads the installer into memory (one buffer, sized from Content-Length when the server sends
// it) and verifies its signature and signed version. The error text is what the launcher shows:
// the download status failure "Download request failed with status: 404 Not Found", the
// transport's text (a stall or a spent time budget among them) or the verifier's. `progress`, when
// set, hears how the download goes (see HttpLimits::progress).
wrenpatch::Result<std::vector<std::uint8_t>> download_and_verify(
    const Update& update, const UpdaterConfig& config,
    const std::function<void(const TransferProgress&)>& progress = {});

// How the system took over a verified installer.
enum class Handoff {
  installer_started,  // Windows: the installer runs; the launcher must end now with status 0
  replaced,           // Linux: the executable was replaced; the launcher must restart itself
};

// Hands verified bytes to the system (platform layer). Linux: must be an ELF program for this
// machine (class, data encoding and machine as this build's); it replaces launcher_file(config)
// atomically: written beside it under a name starting ".<name>.update-" (locked while written),
// flushed, renamed over it. On any failure, a requested stop included, the old
// file is left as it was and the partial file is removed. Windows: the installer kind decides the
// program and arguments, started through the shell's "open" verb.
wrenpatch::Result<Handoff> install_update(std::span<const std::uint8_t> bytes,
                                          const UpdaterConfig& config);

// Replaces the file `path` with `text` in one step: written beside it under a name starting with
// its own, flushed, renamed over it; on failure the old file is as it was and nothing is left.
wrenpatch::Status replace_file(const std::filesystem::path& path, std::string_view text);

// The file that holds the running program's code. Linux: the file mapped at an address of the
// updater's own code (a static library, so part of the program), which differs from /proc/self/exe
// when the program was started through the dynamic loader ("ld-linux-x86-64.so.2 /path/launcher");
// fails when that file has been removed or replaced since the start. Read it before an update
// replaces the file.
wrenpatch::Result<std::filesystem::path> current_executable();

// The launcher file that an update of `config` replaces: `config.executable` with its links
// resolved, or current_executable().
wrenpatch::Result<std::filesystem::path> launcher_file(const UpdaterConfig& config);

// Whether this user can replace `launcher` where it is (Linux: a new file can be made in its
// folder and renamed over it; a read-only mount or a folder of another user cannot). Makes and
// removes one probe file. Windows: the installer does the replacing, so always yes.
wrenpatch::Status check_replaceable(const std::filesystem::path& launcher);

// Removes what an interrupted replacement of `launcher` left in its folder (Linux: the
// ".<name>.update-*" files that no running update holds). Best effort; Windows: nothing to do.
void remove_stale_updates(const std::filesystem::path& launcher);

// Whether `executable` can be started as the new launcher: Linux: a regular file this user may
// execute holding an ELF program for this machine. Windows: an existing file.
wrenpatch::Status check_startable(const std::filesystem::path& executable);

// Starts `executable` anew in place of this process with `args`. Linux: every descriptor above
// the standard three is marked close-on-exec first, then exec. Returns only on failure.
wrenpatch::Error restart_launcher(const std::filesystem::path& executable,
                                  const std::vector<std::string>& args);

// What `self_update` tells the launcher, and what it asks of it.
struct SelfUpdateHooks {
  // An update was found that this launcher can install; its download starts when this returns.
  // Called at most once per run.
  std::function<void(const Update& update)> downloading;
  // How the installer download goes, from after `downloading` to its last byte: the bytes so far,
  // the size, what is left of its time budget.
  std::function<void(const TransferProgress& progress)> download_progress;
  // An update was found that this launcher cannot install where it is (`why`: installed by
  // someone else, on a read-only mount, ...); nothing is downloaded and the run ends without error.
  std::function<void(const Update& update, const wrenpatch::Error& why)> not_installable;
  // The check failed for a reason other than "no update" (`why`: the endpoint could not be
  // reached, its certificate was not trusted, it answered wrongly, the settings cannot make an
  // updater); the run ends without error all the same.
  std::function<void(const wrenpatch::Error& why)> check_failed;
  // Ends the launcher with the given status (after an installer was started).
  std::function<void(int status)> exit;
  // Arranges the restart of the launcher from `executable` (after that file was replaced):
  // checks that it can start (check_startable), then ends the shell, after which the launcher
  // calls restart_launcher. A failure is the run's failure.
  std::function<wrenpatch::Status(const std::filesystem::path& executable)> restart;
  // The update announced is the one installed less than kUpdateAttemptMemory ago, yet this
  // launcher still reports an older version: it is not installed again (`why`: "launcher update V
  // was installed but this launcher still reports C; not trying it again until <UTC time>"), and
  // the run ends without error. A newer announced version is installed as usual.
  std::function<void(const Update& update, const std::string& why)> not_retried;
  // The update remembered from an earlier run took: this launcher's version (given) has reached
  // it, so this is the first start since the launcher updated itself. Called before the check.
  std::function<void(const std::string& version)> updated;
};

// The launcher's own update, start to end: remove what an interrupted replacement left, forget a
// remembered update that this launcher's version has reached (`updated`), check (every check failure ends the
// run without error: the launcher goes on with the version it has), hold back an update installed
// recently that did not take (`not_retried`), decide whether the launcher can replace itself here
// (when it cannot: `not_installable`, nothing downloaded), then `downloading`, download, verify,
// install, remember the update in the data folder (best effort), then exit or restart through the
// hooks. The error is the failure of the download, verification, installation or restart.
wrenpatch::Status self_update(const UpdaterConfig& config, const SelfUpdateHooks& hooks);

}  // namespace launcher::updater
