// wrenpatch: the command-line face of the patch engine, for studios, testers and scripts.
//
//   publish  turns a game build into a chunk store and latest.json
//   prune    removes from a store what its most recent releases do not need
//   check    answers whether the game folder is current
//   plan     prints what an update would do
//   update   installs, updates or repairs the game folder
//   upload   copies a content store to S3-compatible object storage
//   launcher-update   checks a launcher release as the launcher would
//   launcher-release  makes a signed launcher release folder
//
// Every command is one entry of the command table (commands(), command.hpp): its name, help and
// options, read alike for all. Results go to standard output; progress and errors to standard
// error. Exit status 0 on success, 1 on a failure ("error: " and the whole chain), 2 on a usage
// error.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunker.hpp"
#include "command.hpp"
#include "launcher_release.hpp"
#include "launcher_update.hpp"
#include "prune.hpp"
#include "rate_estimate.hpp"
#include "publish.hpp"
#include "store_lock.hpp"
#include "upload.hpp"
#include "wrenpatch/apply.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/minisign_sign.hpp"
#include "wrenpatch/patcher.hpp"
#include "wrenpatch/progress.hpp"
#include "wrenpatch/rate_limit.hpp"
#include "wrenpatch/release_signature.hpp"
#include "wrenpatch/release_version.hpp"
#include "wrenpatch/survey.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The product and channel a signature names unless told otherwise (wrenpatch/release_signature.hpp
// holds the same texts; the help texts need them as literals).
#define DEFAULT_PRODUCT "com.wrensagas.launcher"
#define DEFAULT_CHANNEL "live"
static_assert(wrenpatch::kDefaultProduct == DEFAULT_PRODUCT);
static_assert(wrenpatch::kDefaultChannel == DEFAULT_CHANNEL);

using wrenpatch_cli::Args;
using wrenpatch_cli::CommandSpec;
using wrenpatch_cli::fail;
using wrenpatch_cli::kExitUsage;
using wrenpatch_cli::usage_error;

int run_publish(const CommandSpec& spec, const Args& args);
int run_prune(const CommandSpec& spec, const Args& args);
int run_check(const CommandSpec& spec, const Args& args);
int run_plan(const CommandSpec& spec, const Args& args);
int run_update(const CommandSpec& spec, const Args& args);
int run_upload(const CommandSpec& spec, const Args& args);

const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> specs = {
      {"publish",
       "turn a game build folder into a chunk store and its latest.json",
       "usage: wrenpatch publish --input BUILD_DIR --output STORE_DIR --version V --launch "
       "REL_PATH\n"
       "                         [--platform NAME] [--level N] [--chunk-size BYTES]\n"
       "                         [--allow-downgrade] [--progress bar|json|none]\n"
       "                         [--sign SECRET_KEY_FILE [--product NAME] [--channel NAME]\n"
       "                         [--expires DURATION]]\n"
       "\n"
       "Cuts every file of BUILD_DIR into content-defined chunks, stores each chunk once as a\n"
       "zstd object under STORE_DIR/chunks/, and then writes STORE_DIR/<platform>/latest.json.\n"
       "Objects the store already holds are not written again. Serve STORE_DIR with any static\n"
       "HTTP server and pass its address as --url to the other commands. Whatever can be refused\n"
       "without the build (the version against the store's, the names) is refused before the\n"
       "build is read. One publish or prune works on a store at a time: another one waits.\n"
       "Progress goes to standard error as update's does; its phases are reading (counts the\n"
       "build's files), chunking and writing (count bytes).\n"
       "\n"
       "  --input DIR         the game build to publish\n"
       "  --output DIR        the content store (created if missing)\n"
       "  --version V         the release's version: numbers separated by dots such as 1.2.0,\n"
       "                      optionally with a pre-release such as 1.2.0-beta.1; it must be\n"
       "                      above the store's current release of the platform\n"
       "  --launch PATH       the program to start, relative to the build folder (executable)\n"
       "  --platform NAME     platform folder in the store (default: " WRENPATCH_PLATFORM_NAME ")\n"
       "  --level N           zstd level, 1-22 (default: 19)\n"
       "  --chunk-size BYTES  average chunk size (default: 1048576)\n"
       "  --allow-downgrade   publish even if the version is lower than the store's current one,\n"
       "                      or the same with other contents (republishing the same build under\n"
       "                      its version is always allowed); with --sign the signature marks the\n"
       "                      release as a rollback, which launchers take over a higher version\n"
       "  --progress KIND     bar, json or none (default: bar on a terminal, else none)\n"
       "  --sign FILE         sign the release with this minisign secret key: writes\n"
       "                      <platform>/releases/<digest>.minisig and latest.json.minisig,\n"
       "                      whose trusted comment names the platform, the version, the\n"
       "                      publication time, the product and the channel; launchers built\n"
       "                      with the public key install only releases signed for their product\n"
       "                      and channel. The key's password comes from WRENPATCH_KEY_PASSWORD,\n"
       "                      or is asked on the terminal. Without --sign an earlier\n"
       "                      latest.json.minisig is removed.\n"
       "  --product NAME      the game the signature names (default: " DEFAULT_PRODUCT ")\n"
       "  --channel NAME      the line of releases the signature names (default: " DEFAULT_CHANNEL ")\n"
       "  --expires DURATION  launchers stop taking the release this long after its publication,\n"
       "                      such as 30d or 12h (default: never)\n",
       {"--input", "--output", "--version", "--launch", "--platform", "--level", "--chunk-size",
        "--sign", "--product", "--channel", "--expires", "--progress"},
       {"--allow-downgrade"},
       {"--input", "--output", "--version", "--launch"},
       true,
       &run_publish},
      {"prune",
       "remove from a store what its most recent releases do not need",
       "usage: wrenpatch prune --store STORE_DIR --keep N [--dry-run]\n"
       "\n"
       "Keeps, for each platform folder of STORE_DIR, the N releases published most recently\n"
       "(the current one always among them; a release published again counts as new) and\n"
       "removes the chunk objects, packs and release files that none of the kept releases of any\n"
       "platform needs, then prints how many files and bytes that freed. Refuses, removing\n"
       "nothing, when a release's files cannot be read. Safe to interrupt: every kept release\n"
       "stays servable, and running it again finishes. Waits while a publish runs in the store.\n"
       "\n"
       "  --store DIR         the content store\n"
       "  --keep N            releases to keep per platform, at least 1\n"
       "  --dry-run           list what would be removed, and remove nothing\n",
       {"--store", "--keep"},
       {"--dry-run"},
       {"--store", "--keep"},
       false,
       &run_prune},
      {"check",
       "tell whether the game folder holds the release the server offers",
       "usage: wrenpatch check --game DIR --url BASE_URL [--platform NAME]\n"
       "                       [--pubkey KEY [--product NAME] [--channel NAME]]\n"
       "\n"
       "Prints {\"installed\":…,\"online\":…,\"needs_update\":…} for the game folder against the\n"
       "release at BASE_URL/<platform>/latest.json. Changes nothing.\n"
       "\n"
       "  --game DIR          the game folder\n"
       "  --url BASE_URL      the content store's address; repeat it for mirrors of the store,\n"
       "                      in order of preference (each request moves on to the next one\n"
       "                      that works; without --pubkey the manifest comes from the first)\n"
       "  --platform NAME     platform folder in the store (default: " WRENPATCH_PLATFORM_NAME ")\n"
       "  --pubkey KEY        install only releases signed with this key: the Base64 form of\n"
       "                      the minisign public-key file (base64 -w0 key.pub)\n"
       "  --product NAME      with --pubkey: the game whose releases are taken (default:\n"
       "                      " DEFAULT_PRODUCT ")\n"
       "  --channel NAME      with --pubkey: the line of releases taken (default: " DEFAULT_CHANNEL ")\n",
       {"--game", "--url", "--platform", "--pubkey", "--product", "--channel"},
       {},
       {"--game", "--url"},
       true,
       &run_check},
      {"plan",
       "print what an update would rebuild, remove and download",
       "usage: wrenpatch plan --game DIR --url BASE_URL [--repair] [--platform NAME]\n"
       "                      [--pubkey KEY [--product NAME] [--channel NAME]]\n"
       "\n"
       "Prints {\"rebuild\":[…],\"obsolete\":[…],\"download_total\":N,\"make_executable\":[…],\n"
       "\"disk_needed\":N}: the files an update would rebuild (manifest order), the files it\n"
       "would remove, the bytes it would download, the files it would only mark executable\n"
       "again, and the most bytes it would add on the game folder's disk.\n"
       "--repair hashes every file instead of trusting the installed record. Changes nothing.\n"
       "\n"
       "  --game DIR          the game folder\n"
       "  --url BASE_URL      the content store's address; repeat it for mirrors of the store,\n"
       "                      in order of preference (each request moves on to the next one\n"
       "                      that works; without --pubkey the manifest comes from the first)\n"
       "  --repair            hash every file instead of trusting the installed record\n"
       "  --platform NAME     platform folder in the store (default: " WRENPATCH_PLATFORM_NAME ")\n"
       "  --pubkey KEY        install only releases signed with this key: the Base64 form of\n"
       "                      the minisign public-key file (base64 -w0 key.pub)\n"
       "  --product NAME      with --pubkey: the game whose releases are taken (default:\n"
       "                      " DEFAULT_PRODUCT ")\n"
       "  --channel NAME      with --pubkey: the line of releases taken (default: " DEFAULT_CHANNEL ")\n",
       {"--game", "--url", "--platform", "--pubkey", "--product", "--channel"},
       {"--repair"},
       {"--game", "--url"},
       true,
       &run_plan},
      {"update",
       "install, update or repair the game folder",
       "usage: wrenpatch update --game DIR --url BASE_URL [--repair] [--platform NAME]\n"
       "                        [--progress bar|json|none] [--limit-rate RATE]\n"
       "                        [--pubkey KEY [--product NAME] [--channel NAME]]\n"
       "\n"
       "Brings the game folder to the release at BASE_URL and prints the installed version.\n"
       "--repair hashes every file and restores damaged ones. Safe to interrupt: the next run\n"
       "resumes. Progress goes to standard error: a live bar on a terminal (the default there),\n"
       "one JSON object per line with --progress json (its count only grows within a phase),\n"
       "nothing with --progress none. The bar counts in binary units (1 KiB = 1024 bytes,\n"
       "1 MiB = 1024 KiB); the JSON lines count bytes.\n"
       "\n"
       "  --game DIR          the game folder to install into or update\n"
       "  --url BASE_URL      the content store's address; repeat it for mirrors of the store,\n"
       "                      in order of preference (each request moves on to the next one\n"
       "                      that works; without --pubkey the manifest comes from the first)\n"
       "  --repair            hash every file and restore damaged ones\n"
       "  --platform NAME     platform folder in the store (default: " WRENPATCH_PLATFORM_NAME ")\n"
       "  --progress KIND     bar, json or none (default: bar on a terminal, else none)\n"
       "  --limit-rate RATE   download at most RATE bytes per second over all connections;\n"
       "                      K, M or G after it count 1024, 1024^2 or 1024^3 (500K, 1.5M);\n"
       "                      0 is no limit (the default)\n"
       "  --pubkey KEY        install only releases signed with this key: the Base64 form of\n"
       "                      the minisign public-key file (base64 -w0 key.pub)\n"
       "  --product NAME      with --pubkey: the game whose releases are taken (default:\n"
       "                      " DEFAULT_PRODUCT ")\n"
       "  --channel NAME      with --pubkey: the line of releases taken (default: " DEFAULT_CHANNEL ")\n",
       {"--game", "--url", "--platform", "--progress", "--limit-rate", "--pubkey", "--product",
        "--channel"},
       {"--repair"},
       {"--game", "--url"},
       true,
       &run_update},
      {"upload",
       "copy a content store to S3-compatible object storage",
       "usage: wrenpatch upload --store DIR --to s3://BUCKET/PREFIX --endpoint URL\n"
       "                        [--region R] [--jobs N] [--progress bar|json|none]\n"
       "\n"
       "Sends the content store DIR (as publish wrote it) to the bucket under PREFIX, for a\n"
       "CDN or players to read. Objects named by their content (chunks/, packs/ and each\n"
       "platform's releases/) that the bucket already holds are not sent again; each\n"
       "platform's latest.json and the files beside it are sent every time, after every\n"
       "object, latest.json last: an upload that fails or is interrupted leaves the bucket's\n"
       "latest.json as it was, and running it again finishes the job. Requests are signed\n"
       "(AWS Signature Version 4) with the credentials of AWS_ACCESS_KEY_ID and\n"
       "AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN when set); addresses are path-style\n"
       "(URL/BUCKET/KEY). A failed request is tried again (5 tries in all) when the store\n"
       "answers 5xx or 429 or the connection fails.\n"
       "\n"
       "  --store DIR         the content store to send\n"
       "  --to s3://B/P       the bucket and the prefix of the store's keys (may be empty)\n"
       "  --endpoint URL      the object store's address: https, or plain http to this\n"
       "                      machine only (127.0.0.1, localhost, [::1])\n"
       "  --region R          the region the requests are signed for (default: us-east-1)\n"
       "  --jobs N            requests at once, 1-64 (default: 8)\n"
       "  --progress KIND     bar, json or none (default: bar on a terminal, else none)\n",
       {"--store", "--to", "--endpoint", "--region", "--jobs", "--progress"},
       {},
       {"--store", "--to", "--endpoint"},
       false,
       &run_upload},
      {"launcher-update",
       "check a launcher release as the launcher would (--download verifies\n"
       "it)",
       wrenpatch_cli::kLauncherUpdateHelp,
       {"--endpoint", "--pubkey", "--current", "--target", "--arch", "--bundle", "--download",
        "--cacert"},
       {},
       {"--endpoint", "--pubkey"},
       false,
       &wrenpatch_cli::run_launcher_update},
      {"launcher-release",
       "make a signed launcher release folder (installers, signatures,\n"
       "latest.json)",
       wrenpatch_cli::kLauncherReleaseHelp,
       {"--version", "--key", "--base-url", "--output", "--notes", "--notes-file", "--windows",
        "--linux", "--pubkey"},
       {"--force"},
       {"--version", "--key", "--base-url", "--output"},
       false,
       &wrenpatch_cli::run_launcher_release},
  };
  return specs;
}

// The tool's help: the commands of the table, each with its summary.
const std::string& tool_help() {
  static const std::string text = [] {
    constexpr std::size_t kSummaryColumn = 20;
    std::string out = "usage: wrenpatch <command> [options]\n\ncommands:\n";
    for (const auto& command : commands()) {
      std::string name = "  " + std::string(command.name);
      name.resize(std::max(name.size() + 2, kSummaryColumn), ' ');
      out += name;
      for (char c : command.summary) {
        out += c;
        if (c == '\n') out.append(kSummaryColumn, ' ');
      }
      out += '\n';
    }
    out += "\nRun 'wrenpatch <command> --help' for a command's options.\n";
    return out;
  }();
  return text;
}

// Plain http to another machine is still accepted (a studio's local store), but said once: anyone
// on the way can hand out other files, and the game's executable is among them.
void warn_about_plain_http(const std::string& url) {
  // The scheme is matched without regard to case, and the length test comes first so that no index
  // runs past the end. "HTTP:" matches, while "https:" fails because its fifth character is 's',
  // not ':'.
  const bool plain = url.size() >= 5 && (url[0] == 'h' || url[0] == 'H') &&
                     (url[1] == 't' || url[1] == 'T') && (url[2] == 't' || url[2] == 'T') &&
                     (url[3] == 'p' || url[3] == 'P') && url[4] == ':';
  if (plain && !wrenpatch::is_loopback_http(url)) {
    std::cerr << "warning: " << url
              << " is plain http to another machine: anyone on the way can change the files "
                 "it serves; use https\n";
  }
}

// Progress on standard error, of the engine's work or of a publish. Engine reports arrive from
// several threads; the bar keeps them in one line and redraws at most ten times a second.
class ProgressPrinter {
 public:
  enum class Mode { none, bar, json };
  explicit ProgressPrinter(Mode mode) : mode_(mode) {}
  // Closes an open bar line on paths that leave without calling finish(). After an explicit
  // finish() this does nothing, because drawn_ is already false.
  ~ProgressPrinter() { finish(); }

  wrenpatch::ProgressFn callback() {
    if (mode_ == Mode::none) return {};
    return [this](const wrenpatch::Progress& p) {
      report({wrenpatch::phase_name(p.phase), p.done, p.total});
    };
  }

  // A publish's phases; its reading phase counts files, the others bytes.
  std::function<void(const wrenpatch::publisher::PublishProgress&)> publish_callback() {
    if (mode_ == Mode::none) return {};
    return [this](const wrenpatch::publisher::PublishProgress& p) {
      report({wrenpatch::publisher::publish_phase_name(p.phase), p.done, p.total,
              p.phase != wrenpatch::publisher::PublishPhase::reading});
    };
  }

  // An upload's bytes, with its objects beside them.
  std::function<void(const wrenpatch::upload::UploadProgress&)> upload_callback() {
    if (mode_ == Mode::none) return {};
    return [this](const wrenpatch::upload::UploadProgress& p) {
      const Objects objects{p.objects_done, p.objects_total};
      report({"uploading", p.bytes_done, p.bytes_total, true, &objects});
    };
  }

  // A line said before the work's first report (that it waits for the store, say): the bar shows
  // it on a line of its own, the other kinds do not. Later lines are left out, as the bar says
  // what they would.
  void note(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (mode_ != Mode::bar || reported_) return;
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
  }

  // Callers run this before they print a result or an error, so that the text starts on a fresh
  // line and not at the end of the bar. It does nothing in the json and none modes, where drawn_
  // stays false.
  void finish() {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::bar && drawn_) {
      draw_locked(true);
      std::fputc('\n', stderr);
      drawn_ = false;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Objects {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };

  // One report: the phase's name (a literal, compared by its text), its counts, whether they
  // count bytes (or else things, such as files), and the objects done beside them, for work that
  // counts those (null otherwise).
  struct Report {
    std::string_view phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool bytes = true;
    const Objects* objects = nullptr;
  };

  void report(const Report& p) {
    std::lock_guard lock(mutex_);
    reported_ = true;
    auto now = Clock::now();
    if (mode_ == Mode::json) {
      // Reports come from several threads, so a count can arrive after a higher one: within a
      // phase only counts above the last line printed are printed, and the lines only ever grow.
      // Reports with objects come in order, each a step further (an empty object adds no bytes).
      const bool new_phase = !json_started_ || p.phase != json_phase_;
      if (!new_phase && p.objects == nullptr && p.done <= json_done_) return;
      json_started_ = true;
      json_phase_ = p.phase;
      json_done_ = p.done;
      json line = {{"phase", p.phase}, {"done", p.done}, {"total", p.total}};
      if (p.objects != nullptr) {
        line["objects_done"] = p.objects->done;
        line["objects_total"] = p.objects->total;
      }
      std::fputs((line.dump() + "\n").c_str(), stderr);
      std::fflush(stderr);
      return;
    }
    if (!drawn_ || p.phase != phase_) {
      if (drawn_) {
        draw_locked(true);
        std::fputc('\n', stderr);
      }
      phase_ = p.phase;
      // Work that the first report already counts (a chunk that finished before it, bytes kept
      // from an earlier run) took no time of this phase's: the rate starts from it.
      estimate_.start(now, p.done);
      done_ = 0;
      objects_.reset();
      last_draw_ = Clock::time_point{};
    }
    done_ = std::max(done_, p.done);
    estimate_.add(now, done_);
    total_ = p.total;
    bytes_ = p.bytes;
    if (p.objects != nullptr && (!objects_ || p.objects->done >= objects_->done)) {
      objects_ = *p.objects;
    }
    drawn_ = true;
    if (now - last_draw_ >= std::chrono::milliseconds(100) || done_ >= total_) {
      last_draw_ = now;
      draw_locked(false);
    }
  }

  // Divides by 1024 until the number is below 1024 or the unit is TiB, the last in the table: 500
  // gives "500 B" and 1572864 becomes 1536, then 1.5, giving "1.5 MiB". Whole bytes are shown
  // without a decimal.
  static std::string bytes_text(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
      bytes /= 1024;
      ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return buf;
  }

  std::string count_text(std::uint64_t count) const {
    return bytes_ ? bytes_text(static_cast<double>(count)) : std::to_string(count);
  }

  void draw_locked(bool final_line) {
    // The smoothed rate and time left (see rate_estimate.hpp); none in a phase's first seconds.
    const std::optional<double> rate = estimate_.rate();
    double fraction = total_ ? static_cast<double>(done_) / static_cast<double>(total_) : 1.0;
    constexpr int kWidth = 28;
    int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '-');
    std::string eta = "--";
    if (final_line || done_ >= total_) {
      eta = "done";
    } else if (auto left = estimate_.seconds_left(total_)) {
      eta = wrenpatch_cli::time_left_text(*left);
    }
    std::string objects;
    if (objects_) {
      objects = "  " + std::to_string(objects_->done) + "/" + std::to_string(objects_->total) +
                " objects";
    }
    const std::string rate_text = !rate ? "--" : bytes_ ? bytes_text(*rate)
                                                         : std::to_string(std::lround(*rate));
    // The time left is padded to its longest, so that a shorter one covers the one before.
    std::fprintf(stderr, "\r%-11s [%s] %3.0f%% %s / %s%s%s  %s/s  %-22s", std::string(phase_).c_str(),
                 bar.c_str(), fraction * 100, count_text(done_).c_str(),
                 count_text(total_).c_str(), bytes_ ? "" : " files", objects.c_str(),
                 rate_text.c_str(), eta.c_str());
    std::fflush(stderr);
  }

  Mode mode_;
  std::mutex mutex_;
  bool reported_ = false;
  bool drawn_ = false;
  std::string_view phase_;
  bool bytes_ = true;
  std::optional<Objects> objects_;  // the last count of objects, for reports that have them
  wrenpatch_cli::RateEstimate estimate_;
  Clock::time_point last_draw_{};
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  // The JSON lines: the phase and count of the last line printed.
  bool json_started_ = false;
  std::string_view json_phase_;
  std::uint64_t json_done_ = 0;
};

// Tests standard error, where progress goes, and not standard output: a command whose result is
// piped away still shows a bar, while redirected errors are not filled with redraws.
ProgressPrinter::Mode default_progress_mode() {
  return isatty(STDERR_FILENO) ? ProgressPrinter::Mode::bar : ProgressPrinter::Mode::none;
}

std::string platform_of(const Args& args) {
  return args.get_or("--platform", WRENPATCH_PLATFORM_NAME);
}

// The Patcher of check, plan and update: with --pubkey, it trusts only releases signed with it.
wrenpatch::Patcher make_patcher(const Args& args,
                                std::shared_ptr<wrenpatch::RateLimit> rate_limit = nullptr) {
  wrenpatch::PatcherOptions options;
  options.rate_limit = std::move(rate_limit);
  options.content_pubkey = args.get_or("--pubkey", "");
  options.content_product = args.get_or("--product", options.content_product);
  options.content_channel = args.get_or("--channel", options.content_channel);
  return wrenpatch::Patcher(args.get("--game"), args.get_all("--url"), std::move(options));
}

// The exit status is 0 whether or not an update is needed or the server was reached. A script has
// to read the printed object, not the status.
int run_check(const CommandSpec&, const Args& args) {
  wrenpatch::Patcher patcher = make_patcher(args);
  ProgressPrinter printer(default_progress_mode());
  auto status = wrenpatch::check(patcher, platform_of(args), printer.callback());
  printer.finish();
  // The answer stays the same three keys; why the server could not be used goes beside it.
  if (!status.online) std::cerr << "warning: " << status.problem << "\n";
  // Both arms are wrapped in json because a conditional needs one common type; a missing installed
  // version is printed as null.
  json out = {{"installed", status.installed ? json(*status.installed) : json(nullptr)},
              {"online", status.online},
              {"needs_update", status.needs_update}};
  std::cout << out.dump() << "\n";
  return 0;
}

int run_plan(const CommandSpec&, const Args& args) {
  wrenpatch::Patcher patcher = make_patcher(args);
  auto manifest = wrenpatch::fetch_manifest(patcher, platform_of(args));
  // Unlike check, plan has nothing to answer without the manifest, so a failed fetch ends it with
  // status 1.
  if (!manifest) return fail(manifest.error());
  ProgressPrinter printer(default_progress_mode());
  auto plan = wrenpatch::survey(patcher, *manifest, args.has("--repair"), printer.callback());
  printer.finish();
  json rebuild = json::array();
  // The plan names files by their index in manifest->files, so its indexes are valid only with the
  // manifest the survey was given. They become paths here because a reader of the output has no
  // such list.
  for (auto index : plan.rebuild) rebuild.push_back(manifest->files[index].path);
  json make_executable = json::array();
  for (auto index : plan.make_executable) make_executable.push_back(manifest->files[index].path);
  json out = {{"rebuild", std::move(rebuild)},
              {"obsolete", plan.obsolete},
              {"download_total", plan.download_total},
              {"make_executable", std::move(make_executable)},
              {"disk_needed", wrenpatch::disk_needed(patcher.game_dir(), *manifest, plan)}};
  std::cout << out.dump() << "\n";
  return 0;
}

// The --progress option's kind of progress (the default without it), or nothing when its value
// is none of them.
std::optional<ProgressPrinter::Mode> progress_mode(const Args& args) {
  if (!args.has("--progress")) return default_progress_mode();
  const auto& value = args.get("--progress");
  if (value == "bar") return ProgressPrinter::Mode::bar;
  if (value == "json") return ProgressPrinter::Mode::json;
  if (value == "none") return ProgressPrinter::Mode::none;
  return std::nullopt;
}

int run_update(const CommandSpec& spec, const Args& args) {
  const auto mode = progress_mode(args);
  if (!mode) return usage_error(spec, "--progress must be bar, json or none");
  std::shared_ptr<wrenpatch::RateLimit> rate_limit;
  if (args.has("--limit-rate")) {
    const auto rate = wrenpatch::parse_rate(args.get("--limit-rate"));
    if (!rate) {
      return usage_error(spec, "--limit-rate must be bytes per second, such as 65536, 500K or "
                               "1.5M, at most 1024G");
    }
    rate_limit = std::make_shared<wrenpatch::RateLimit>(*rate);
  }
  wrenpatch::Patcher patcher = make_patcher(args, std::move(rate_limit));
  ProgressPrinter printer(*mode);
  auto version =
      wrenpatch::update(patcher, platform_of(args), args.has("--repair"), printer.callback());
  printer.finish();
  if (!version) return fail(version.error().error);
  std::cout << *version << "\n";
  return 0;
}

std::optional<std::uint64_t> parse_number(const std::string& text, std::uint64_t low,
                                          std::uint64_t high);

// "12.3 MB" (1 MB = 1,000,000 bytes), for the upload's summary.
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

int run_upload(const CommandSpec& spec, const Args& args) {
  const auto mode = progress_mode(args);
  if (!mode) return usage_error(spec, "--progress must be bar, json or none");
  auto target = wrenpatch::upload::parse_target(args.get("--to"));
  if (!target) return usage_error(spec, "--to: " + target.error().to_string());
  wrenpatch::upload::UploadOptions options;
  options.store = args.get("--store");
  options.endpoint = args.get("--endpoint");
  options.target = std::move(*target);
  options.region = args.get_or("--region", options.region);
  if (options.region.empty() ||
      options.region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") !=
          std::string::npos) {
    return usage_error(spec, "--region must be lowercase letters, digits and dashes");
  }
  if (args.has("--jobs")) {
    auto jobs = parse_number(args.get("--jobs"), 1, 64);
    if (!jobs) return usage_error(spec, "--jobs must be 1 to 64");
    options.jobs = static_cast<unsigned>(*jobs);
  }
  if (!options.endpoint.starts_with("https://") && !wrenpatch::is_loopback_http(options.endpoint)) {
    return usage_error(spec, "--endpoint must be an https address (plain http only to this "
                             "machine: 127.0.0.1, localhost or [::1])");
  }
  // From the environment only: an argument would show in every process listing.
  const auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  options.credentials.access_key = variable("AWS_ACCESS_KEY_ID");
  options.credentials.secret_key = variable("AWS_SECRET_ACCESS_KEY");
  options.credentials.session_token = variable("AWS_SESSION_TOKEN");
  if (options.credentials.access_key.empty() || options.credentials.secret_key.empty()) {
    return usage_error(spec, "the credentials come from the environment: set AWS_ACCESS_KEY_ID "
                             "and AWS_SECRET_ACCESS_KEY");
  }
  ProgressPrinter printer(*mode);
  // A publish or prune that ran meanwhile would change the store under the upload's listing (a new
  // latest.json whose objects the listing missed): the upload holds the store's lock, as they do.
  // A store it cannot lock (one the studio may only read) is copied as it is.
  std::optional<wrenpatch::platform::FileLock> lock;
  if (auto held = wrenpatch::publisher::lock_store(
          options.store, [&](std::string_view line) { printer.note(line); })) {
    lock = std::move(*held);
  }
  options.progress = printer.upload_callback();
  auto summary = wrenpatch::upload::upload(options);
  printer.finish();
  if (!summary) return fail(summary.error());
  if (summary->left_out > 0) {
    std::cerr << "warning: left out " << summary->left_out
              << " file(s) of the folder that are not part of a content store\n";
  }
  std::cout << "uploaded " << summary->uploaded << " objects ("
            << megabytes(summary->uploaded_bytes) << "), skipped " << summary->skipped
            << " already there; " << summary->requests << " requests";
  if (summary->removed > 0) {
    std::cout << "; removed " << summary->removed << " legacy file(s) the store no longer has";
  }
  std::cout << "\n";
  return 0;
}

// A decimal number from `low` to `high`, checked in full width before any caller narrows it.
std::optional<std::uint64_t> parse_number(const std::string& text, std::uint64_t low,
                                          std::uint64_t high) {
  // Without this an empty text would skip the loop and count as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never exceeds `high` and cannot overflow. With high 22,
    // "23" reaches value 2 and digit 3: (22 - 3) / 10 is 1, and 2 is above it, so it is refused.
    // For "22", (22 - 2) / 10 is 2 and it passes. The first test keeps high - digit from wrapping.
    if (digit > high || value > (high - digit) / 10) return std::nullopt;  // beyond `high`
    value = value * 10 + digit;
  }
  // Compared only at the end, because the leading digits of a valid number may be below `low`:
  // with low 10, "15" passes through 1.
  if (value < low) return std::nullopt;
  return value;
}

// "30d" or "12h": a whole number of days or hours, from one hour to a hundred years.
std::optional<std::chrono::seconds> parse_duration(const std::string& text) {
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  const std::uint64_t unit_seconds = unit == 'd' ? 86400 : unit == 'h' ? 3600 : 0;
  if (unit_seconds == 0) return std::nullopt;
  constexpr std::uint64_t kLongest = 100ull * 366 * 86400;
  auto count = parse_number(text.substr(0, text.size() - 1), 1, kLongest / unit_seconds);
  if (!count) return std::nullopt;
  return std::chrono::seconds(static_cast<long long>(*count * unit_seconds));
}

int run_publish(const CommandSpec& spec, const Args& args) {
  wrenpatch::publisher::PublishOptions options;
  options.input = args.get("--input");
  options.output = args.get("--output");
  options.version = args.get("--version");
  options.launch = args.get("--launch");
  options.platform = platform_of(args);
  options.allow_downgrade = args.has("--allow-downgrade");
  if (!wrenpatch::is_release_version(options.version)) {
    return usage_error(spec,
                       "--version must be numbers separated by dots such as 1.2.0 (1.2 and "
                       "2 also do), optionally with a pre-release such as 1.2.0-beta.1");
  }
  if (args.has("--level")) {
    auto level = parse_number(args.get("--level"), 1, 22);
    if (!level) return usage_error(spec, "--level must be 1 to 22");
    options.level = static_cast<int>(*level);
  }
  if (args.has("--chunk-size")) {
    using wrenpatch::publisher::Chunker;
    auto size = parse_number(args.get("--chunk-size"), Chunker::kMinAverage, Chunker::kMaxAverage);
    if (!size) {
      return usage_error(spec, "--chunk-size must be " + std::to_string(Chunker::kMinAverage) +
                                   " to " + std::to_string(Chunker::kMaxAverage) + " bytes");
    }
    options.chunk_size = static_cast<std::uint32_t>(*size);
  }
  for (const std::string_view name : {"--product", "--channel", "--expires"}) {
    if (args.has(name) && !args.has("--sign")) {
      return usage_error(spec, std::string(name) + " names what the signature says: it needs --sign");
    }
  }
  options.product = args.get_or("--product", options.product);
  options.channel = args.get_or("--channel", options.channel);
  if (args.has("--expires")) {
    options.expires_after = parse_duration(args.get("--expires"));
    if (!options.expires_after) {
      return usage_error(spec, "--expires must be a number of days or hours such as 30d or 12h "
                               "(at most a hundred years)");
    }
  }
  const auto mode = progress_mode(args);
  if (!mode) return usage_error(spec, "--progress must be bar, json or none");
  std::optional<wrenpatch::minisign::SecretKey> key;
  if (args.has("--sign")) {
    options.sign = [&key](std::string_view manifest,
                          std::string_view comment) -> wrenpatch::Result<std::string> {
      wrenpatch::minisign::Blake2b512 hash;
      hash.update({reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()});
      const auto digest = hash.finish();
      return key->signature_file(digest, "signature from the Wren Sagas game release key", comment);
    };
  }
  // A release that would be refused is refused before the key's password is asked for.
  if (auto fine = wrenpatch::publisher::check_before_build(options); !fine) {
    return fail(fine.error());
  }
  if (args.has("--sign")) {
    auto unlocked = wrenpatch::minisign::unlock_key_file(args.get("--sign"));
    if (!unlocked) return fail(unlocked.error());
    key.emplace(std::move(*unlocked));
  }
  ProgressPrinter printer(*mode);
  options.progress = printer.publish_callback();
  auto summary = wrenpatch::publisher::publish(
      options, [&printer](std::string_view line) { printer.note(line); });
  printer.finish();
  if (!summary) return fail(summary.error());
  std::cout << "published " << options.version << " for " << options.platform << ": "
            << summary->files << " files, " << summary->bytes << " bytes, " << summary->chunks
            << " chunks (" << summary->new_chunks << " new, " << summary->added_bytes
            << " bytes added to the store)\n";
  return 0;
}

int run_prune(const CommandSpec& spec, const Args& args) {
  wrenpatch::publisher::PruneOptions options;
  options.store = args.get("--store");
  options.dry_run = args.has("--dry-run");
  const auto keep = parse_number(args.get("--keep"), 1, 1'000'000);
  if (!keep) return usage_error(spec, "--keep must be a number of releases, at least 1");
  options.keep = static_cast<std::size_t>(*keep);
  auto summary = wrenpatch::publisher::prune(
      options, [](std::string_view line) { std::cerr << line << "\n"; });
  if (!summary) return fail(summary.error());
  if (options.dry_run) {
    for (const std::string& path : summary->removed) std::cout << path << "\n";
  }
  std::cout << (options.dry_run ? "would free " : "freed ") << summary->files << " files ("
            << summary->bytes << " bytes); releases no longer kept: " << summary->releases
            << "\n";
  return 0;
}

// The checks of the game release options (CommandSpec::game_releases), made before the command
// runs; a usage error's exit status, or nothing when the command may run.
std::optional<int> prepare_game_releases(const CommandSpec& spec, const Args& args) {
  if (args.has("--pubkey")) {
    if (auto usable = wrenpatch::check_content_key(args.get("--pubkey")); !usable) {
      return usage_error(spec, "--pubkey: " + usable.error().to_string());
    }
  }
  for (const std::string_view name : {"--product", "--channel"}) {
    if (!args.has(name)) continue;
    if (auto fine = wrenpatch::check_release_name(args.get(name)); !fine) {
      return usage_error(spec, std::string(name) + ": " + fine.error().to_string());
    }
  }
  wrenpatch::global_http_init();
  for (const std::string& url : args.get_all("--url")) warn_about_plain_http(url);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> argv_list(argv + 1, argv + argc);
  if (argv_list.empty()) {
    std::cerr << tool_help();
    return kExitUsage;
  }
  if (argv_list[0] == "--help" || argv_list[0] == "-h" || argv_list[0] == "help") {
    std::cout << tool_help();
    return 0;
  }
  const CommandSpec* spec = nullptr;
  for (const auto& candidate : commands()) {
    if (candidate.name == argv_list[0]) spec = &candidate;
  }
  if (!spec) {
    std::cerr << "wrenpatch: unknown command '" << argv_list[0] << "'\n\n" << tool_help();
    return kExitUsage;
  }

  auto options = wrenpatch_cli::read_long_options(std::span(argv_list).subspan(1), spec->valued,
                                                  spec->flags);
  if (!options) return usage_error(*spec, options.error());
  if (options->help) {
    std::cout << spec->help;
    return 0;
  }
  const Args args{std::move(*options)};
  for (auto required : spec->required) {
    if (!args.has(required)) return usage_error(*spec, "missing " + std::string(required));
  }
  if (spec->game_releases) {
    if (auto refused = prepare_game_releases(*spec, args)) return *refused;
  }
  return spec->run(*spec, args);
}
