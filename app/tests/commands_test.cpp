// The `check` and `update` commands through their functions, against the loopback test server, and
// the bridge's refusals (argument check, unknown commands).
#include "commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "download_speed.hpp"
#include "fake_app.hpp"
#include "pause.hpp"
#include "play.hpp"
#include "raw_server.hpp"
#include "release.hpp"
#include "settings.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "updater_fixtures.hpp"
#include "wrenpatch/manifest.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using testing::FakeApp;
using wrenpatch::testing::ReleaseFile;
using wrenpatch::testing::TempDir;
using wrenpatch::testing::TestServer;
using wrenpatch::testing::write_file;
using wrenpatch::testing::read_file;

constexpr std::size_t kChunk = 1024;

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() : app_(data_.path()) {
    config_.content_url = server_.url() + "/";
    config_.platform = "linux";
    config_.game_folder_name = "game";
  }

  fs::path game() const { return data_.path() / "game"; }

  wrenpatch::Manifest publish(const std::string& version, const std::vector<ReleaseFile>& files) {
    auto m = wrenpatch::testing::make_release(version, files, kChunk, &server_, "bin/game");
    wrenpatch::testing::serve_manifest(server_, m, "linux");
    return m;
  }

  static std::vector<ReleaseFile> release_files() {
    using wrenpatch::testing::random_bytes;
    return {{"bin/game", random_bytes(3000, 1), true},
            {"data/a.pak", random_bytes(5000, 2)},
            {"readme.txt", "hello"}};
  }

  shell::CommandResult run_check() { return check(config_, Json::object(), app_); }
  shell::CommandResult run_update(bool repair) {
    return update(config_, Json{{"repair", repair}}, app_);
  }

  std::vector<std::string> phases_seen() const {
    std::vector<std::string> phases;
    for (const auto& e : app_.events()) {
      EXPECT_EQ(e.event, "progress");
      const std::string phase = e.payload["phase"];
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    return phases;
  }

  TestServer server_;
  TempDir data_;
  FakeApp app_;
  Config config_;
};

TEST_F(CommandsTest, CheckOfflineGivesInstalledVersionOrNull) {
  config_.content_url = "http://127.0.0.1:" + std::to_string(wrenpatch::testing::closed_port());
  EXPECT_EQ(run_check()->dump(),
            R"({"installed":null,"online":false,"needs_update":false,"server_error":false,)"
            R"("paused":null})");
  ASSERT_FALSE(fs::exists(game()));  // resolving the folder creates nothing

  auto m = wrenpatch::testing::make_release("1.4", release_files(), kChunk);
  ASSERT_TRUE(wrenpatch::write_installed(game(), m).has_value());
  EXPECT_EQ(run_check()->dump(),
            R"({"installed":"1.4","online":false,"needs_update":false,"server_error":false,)"
            R"("paused":null})");
  EXPECT_TRUE(app_.events().empty());
}

// Several content servers, separated by spaces, are mirrors in order of preference: a chunk that
// the first lacks comes from the second.
TEST_F(CommandsTest, UpdateTakesWhatTheFirstMirrorLacksFromTheNext) {
  TestServer mirror;
  const auto files = release_files();
  auto m = wrenpatch::testing::make_release("1.0", files, kChunk, &mirror, "bin/game");
  wrenpatch::testing::serve_manifest(server_, m, "linux");
  config_.content_url = "  " + server_.url() + "/ \t" + mirror.url() + " ";
  auto updated = run_update(false);
  ASSERT_TRUE(updated) << updated.error();
  for (const auto& file : files) EXPECT_EQ(read_file(game() / file.path), file.content);
  EXPECT_EQ(mirror.count("/linux/latest.json"), 0);
  EXPECT_GT(mirror.total_requests(), 0);
}

// A failed manifest fetch: `check` answers offline and says whether the server answered (but
// wrongly) or could not be reached; `update` rejects with the whole chain, so that the page can
// say why, and writes the same chain to standard error as one line.
TEST_F(CommandsTest, FailedManifestFetchForCheckAndUpdate) {
  const std::string url = server_.url() + "/linux/latest.json";
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(wrenpatch::testing::closed_port());
  struct Case {
    std::string name;
    std::string content_url;
    std::string body;  // served at the manifest's path with status 200; empty: status 500
    bool server_error;
    std::string rejection;  // the start of `update`'s rejection
  };
  const std::vector<Case> cases = {
      {"unreachable", closed, "", false,
       "fetching " + closed + "/linux/latest.json: connection failed"},
      {"status 500", server_.url(), "", true, "fetching " + url + ": http status: 500"},
      {"not a manifest", server_.url(), "{\"version\": ", true, "parsing " + url + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.content_url = c.content_url;
    server_.set_handler([&c](const httplib::Request&, httplib::Response& res) {
      if (c.body.empty()) {
        res.status = 500;
        res.set_content("internal error", "text/plain");
      } else {
        res.set_content(c.body, "application/json");
      }
      return true;
    });
    EXPECT_EQ(run_check().value(), (Json{{"installed", nullptr},
                                         {"online", false},
                                         {"needs_update", false},
                                         {"server_error", c.server_error},
                                         {"paused", nullptr}}));
    ::testing::internal::CaptureStderr();
    auto result = run_update(false);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.rejection)) << result.error();
    EXPECT_GT(result.error().size(), c.rejection.size() - 1);
    EXPECT_EQ(log, "update failed: " + result.error() + "\n");
  }
}

// A launcher built with a game release key takes it to every fetch: a store without signatures is
// refused as a server problem (the page keeps the installed game playable), and nothing is
// installed from it.
TEST_F(CommandsTest, AContentKeyRefusesAnUnsignedRelease) {
  // Some minisign public-key file in Base64 (its secret half does not matter here).
  config_.content_pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODUzQzY2NTRFNjg1REIwQwpSV1FNMjRYbVZH"
      "WThoUlVlNkJheFB0YVNHRFR5S0N1OVJFVHR4aktNSWFaVmdIcGEyWlVFbzh3ego=";
  publish("1.0", release_files());
  EXPECT_EQ(run_check().value(), (Json{{"installed", nullptr},
                                       {"online", false},
                                       {"needs_update", false},
                                       {"server_error", true},
                                       {"paused", nullptr}}));
  ::testing::internal::CaptureStderr();
  auto result = run_update(false);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("refusing the release " + server_.url() +
                                         "/linux/latest.json: it is not published yet: "))
      << result.error();
  EXPECT_FALSE(fs::exists(game() / "bin/game"));
}

// A chunk object that never decodes: after every attempt the player gets one sentence, and the
// whole chain (the chunk's address and the decoder's complaint) goes to standard error.
TEST_F(CommandsTest, ChunkThatCannotBeHadGivesOneSentenceAndLogsTheChain) {
  const auto m = publish("1.0", release_files());
  const std::string hash = m.files[1].chunks[0].hash;
  server_.put(wrenpatch::testing::chunk_path(hash), "this is no zstd frame");
  wrenpatch::testing::FakeClock clock;
  ::testing::internal::CaptureStderr();
  auto result = launcher::run_update(config_, false, app_, &clock);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Some game files could not be downloaded from the update server. Trying again later "
            "may help.");
  EXPECT_TRUE(log.starts_with("update failed: downloading " + server_.url() +
                              wrenpatch::testing::chunk_path(hash) + ": "))
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(log.ends_with("\n"));
}

TEST_F(CommandsTest, FreshInstallThenUpToDate) {
  auto files = release_files();
  publish("1.0", files);
  EXPECT_EQ(run_check()->dump(),
            R"({"installed":null,"online":true,"needs_update":true,"server_error":false,)"
            R"("paused":null})");
  EXPECT_EQ(phases_seen(), std::vector<std::string>{"checking"});
  app_.clear();

  auto result = run_update(false);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (Json{{"version", "1.0"}, {"rebuilt", 3}}));
  EXPECT_EQ(read_file(game() / "data/a.pak"), files[1].content);
  // The first event of the command and the last of each phase always arrive.
  const auto events = app_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(phases_seen(), (std::vector<std::string>{"checking", "downloading", "verifying"}));
  for (const char* phase : {"checking", "downloading", "verifying"}) {
    EXPECT_TRUE(std::ranges::any_of(events, [&](const auto& e) {
      return e.payload["phase"] == phase && e.payload["done"] == e.payload["total"];
    })) << "the final " << phase << " report";
  }

  // Up to date: a normal check reads no file and sends nothing; update rewrites the record.
  app_.clear();
  EXPECT_EQ(run_check()->dump(),
            R"({"installed":"1.0","online":true,"needs_update":false,"server_error":false,)"
            R"("paused":null})");
  EXPECT_TRUE(app_.events().empty());
  fs::remove(wrenpatch::installed_path(game()));
  EXPECT_EQ(run_update(false).value(), (Json{{"version", "1.0"}, {"rebuilt", 0}}));
  EXPECT_EQ(wrenpatch::read_installed(game())->version, "1.0");
}

TEST_F(CommandsTest, CorruptRecordCountsAsNoneAndCheckHashesWithCheckingEvents) {
  auto files = release_files();
  publish("1.0", files);
  ASSERT_TRUE(run_update(false).has_value());
  write_file(wrenpatch::installed_path(game()), "{\"version\": \"1.0\", garbage");
  app_.clear();

  EXPECT_EQ(run_check()->dump(),
            R"({"installed":null,"online":true,"needs_update":false,"server_error":false,)"
            R"("paused":null})");
  const auto events = app_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(phases_seen(), std::vector<std::string>{"checking"});
  EXPECT_EQ(events.back().payload["done"], 3000 + 5000 + 5);
  EXPECT_EQ(events.back().payload["total"], 3000 + 5000 + 5);
}

TEST_F(CommandsTest, ReleaseThatDropsAFileNeedsAnUpdateAndRemovesIt) {
  auto files = release_files();
  publish("1.0", files);
  ASSERT_TRUE(run_update(false).has_value());
  files.pop_back();  // readme.txt is gone from 1.1
  publish("1.1", files);
  EXPECT_EQ(run_check()->dump(),
            R"({"installed":"1.0","online":true,"needs_update":true,"server_error":false,)"
            R"("paused":null})");
  EXPECT_EQ(run_update(false).value(), (Json{{"version", "1.1"}, {"rebuilt", 0}}));
  EXPECT_FALSE(fs::exists(game() / "readme.txt"));
}

TEST_F(CommandsTest, RepairOfUpToDateFolderHashesEverythingAndDownloadsNothing) {
  publish("1.0", release_files());
  ASSERT_TRUE(run_update(false).has_value());
  app_.clear();
  server_.clear_log();

  EXPECT_EQ(run_update(true).value(), (Json{{"version", "1.0"}, {"rebuilt", 0}}));
  EXPECT_EQ(phases_seen(), std::vector<std::string>{"checking"});
  // The pack index is asked for beside the check, and let go once it finds nothing to download;
  // no chunk or pack is fetched.
  for (const auto& r : server_.requests()) {
    EXPECT_TRUE(r.path == "/linux/latest.json" || r.path.starts_with("/linux/releases/") ||
                r.path == "/linux/packs.idx")
        << r.path;
  }
}

// A repair says how many files it restored: a damaged and a missing one here, the others intact.
TEST_F(CommandsTest, RepairCountsTheFilesItRestored) {
  const auto files = release_files();
  publish("1.0", files);
  ASSERT_TRUE(run_update(false).has_value());
  write_file(game() / files[0].path, "damaged");
  fs::remove(game() / files[1].path);

  EXPECT_EQ(run_update(true).value(), (Json{{"version", "1.0"}, {"rebuilt", 2}}));
  for (const auto& file : files) EXPECT_EQ(read_file(game() / file.path), file.content);
  EXPECT_EQ(run_update(true).value(), (Json{{"version", "1.0"}, {"rebuilt", 0}}));
}

// Sets or clears the immutable attribute, which makes replacing the file fail even for root (the
// closest Linux has to a file held open by a running game). False when the file system lacks it.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST_F(CommandsTest, ApplyFailureGivesTheWholeChain) {
  auto files = release_files();
  publish("1.0", files);
  ASSERT_TRUE(run_update(false).has_value());
  for (auto& f : files) f.content += "v2";
  publish("2.0", files);
  const fs::path locked = game() / "data/a.pak";
  if (!set_immutable(locked, true)) GTEST_SKIP() << "no immutable attribute here (or no privilege)";

  auto result = run_update(false);
  set_immutable(locked, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "replacing data/a.pak (is the game still open?): Operation not permitted");
  EXPECT_TRUE(fs::exists(wrenpatch::marker_path(game())));
  // Once the game lets go of the file, the next update finishes the job.
  EXPECT_EQ(run_update(false).value().at("version"), Json("2.0"));
  EXPECT_EQ(read_file(locked), files[1].content);
}

// A release larger than the disk that holds the data folder (3 MiB and its record on an empty
// 1 MiB file system, where the game folder does not exist yet): `update` rejects with the one
// sentence that says so, which the page shows as it is, before any chunk is asked for and without
// making the game folder, and logs the same sentence.
TEST_F(CommandsTest, UpdateThatDoesNotFitOnTheDiskGivesOneSentence) {
  wrenpatch::testing::SmallFileSystem disk(1 << 20);
  if (disk.path().empty()) GTEST_SKIP() << disk.why_not();
  FakeApp small(disk.path());
  publish("1.0", {{"bin/game", wrenpatch::testing::random_bytes(3 << 20, 1), true}});
  server_.clear_log();

  ::testing::internal::CaptureStderr();
  auto result = update(config_, Json{{"repair", false}}, small);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "not enough disk space: the update needs 2.4 MB more on " +
                                (disk.path() / "game").string() + " (1.0 MB free)");
  EXPECT_EQ(log, "update failed: " + result.error() + "\n");
  for (const auto& request : server_.requests()) EXPECT_FALSE(request.path.starts_with("/chunks/"));
  EXPECT_FALSE(fs::exists(disk.path() / "game"));
}

TEST(UpdateFailureTextTest, DiskSpaceSentenceStandsAloneWhateverStepAddsContext) {
  const std::string sentence =
      "not enough disk space: the update needs 0.1 MB more on C:\\game (0.0 MB free)";
  wrenpatch::Error error(sentence, wrenpatch::Error::Kind::disk_space);
  error.context("applying the update");
  EXPECT_EQ(update_failure_text(error), sentence);
}

TEST_F(CommandsTest, UnresolvableDataFolderFailsWithTheResolverText) {
  FakeApp broken(wrenpatch::Result<fs::path>(std::unexpected(wrenpatch::Error("no home folder"))));
  EXPECT_EQ(check(config_, Json::object(), broken).error(), "no home folder");
  EXPECT_EQ(update(config_, Json{{"repair", false}}, broken).error(), "no home folder");
}

// The download speed: saved in the data folder beside the player's other settings, read back by
// the next start, and the one limit that every command's Patcher holds, changed in place.
TEST_F(CommandsTest, DownloadSpeedIsKeptAndSharedByEveryPatcher) {
  const fs::path settings = data_.path() / std::string(kSettingsFile);
  const auto speed = [&](Json args) { return download_speed(config_, args, app_); };
  ASSERT_EQ(speed(Json::object()), (Json{{"bytes_per_second", 0}}));
  auto patcher = open_patcher(config_, app_);
  ASSERT_TRUE(patcher) << patcher.error().to_string();
  ASSERT_EQ(patcher->rate_limit(), download_limit());
  EXPECT_EQ(patcher->rate_limit()->bytes_per_second(), 0u);

  // Another setting in the file stays; the new limit reaches the Patcher made before it.
  write_file(settings, R"({"volume":7,"download_speed":1})");
  const std::uint64_t five_mib = 5 * 1024 * 1024;
  EXPECT_EQ(speed({{"bytes_per_second", five_mib}}), (Json{{"bytes_per_second", five_mib}}));
  EXPECT_EQ(patcher->rate_limit()->bytes_per_second(), five_mib);
  EXPECT_EQ(Json::parse(read_file(settings)), (Json{{"volume", 7}, {"download_speed", five_mib}}));
  EXPECT_EQ(speed(Json::object()), (Json{{"bytes_per_second", five_mib}}));

  // A value that is not a limit changes nothing.
  for (const Json& bad : {Json(-1), Json(1.5), Json("5M"), Json(nullptr),
                         Json(wrenpatch::kMaxRate + 1)}) {
    SCOPED_TRACE(bad.dump());
    auto refused = speed({{"bytes_per_second", bad}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "invalid arguments for download_speed: bytes_per_second must be a whole number "
              "from 0 to 1099511627776");
  }
  EXPECT_EQ(download_limit()->bytes_per_second(), five_mib);

  // The next start: whatever the limit was, the next Patcher takes the saved one; a file that is
  // not the launcher's reads as no limit.
  download_limit()->set(0);
  EXPECT_EQ(open_patcher(config_, app_)->rate_limit()->bytes_per_second(), five_mib);
  for (const char* text : {"", "{", "[1]", R"({"download_speed":"fast"})",
                                 R"({"download_speed":-5})"}) {
    SCOPED_TRACE(text);
    write_file(settings, text);
    EXPECT_EQ(speed(Json::object()), (Json{{"bytes_per_second", 0}}));
    EXPECT_EQ(open_patcher(config_, app_)->rate_limit()->bytes_per_second(), 0u);
  }
  // Saving over a file that is not the launcher's starts it afresh.
  EXPECT_TRUE(speed({{"bytes_per_second", 0}}));
  EXPECT_EQ(Json::parse(read_file(settings)), (Json{{"download_speed", 0}}));
}

// A data folder that cannot be written: the limit holds all the same, and the page is told that
// it could not be kept.
TEST_F(CommandsTest, DownloadSpeedThatCannotBeSavedStillHolds) {
  write_file(data_.path() / "blocked", "a file where the data folder should be");
  FakeApp app(data_.path() / "blocked" / "data");
  auto result = download_speed(config_, {{"bytes_per_second", 1024 * 1024}}, app);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("the download speed can't be kept: creating "))
      << result.error();
  EXPECT_EQ(download_limit()->bytes_per_second(), 1024u * 1024u);
  download_limit()->set(0);
}

// Pause: the running update stops at its next safe point and answers with the download's
// figures, kept in the settings; the next start's check offers them; the resumed update goes on
// from them (its events continue the paused figures) and clears them once it starts.
TEST_F(CommandsTest, PausedUpdateIsKeptCheckedAndResumed) {
  const fs::path settings = data_.path() / std::string(kSettingsFile);
  write_file(settings, R"({"volume":7})");
  const auto files = release_files();
  publish("1.0", files);
  // The player pauses as the second chunk object is asked for; that one still arrives whole.
  std::atomic<int> chunk_requests{0};
  server_.set_handler([&](const httplib::Request& req, httplib::Response&) {
    if (req.path.starts_with("/chunks/") && ++chunk_requests == 2) {
      EXPECT_EQ(pause(config_, Json::object(), app_), Json::object());
    }
    return false;
  });
  auto paused = run_update(false);
  ASSERT_TRUE(paused.has_value()) << paused.error();
  ASSERT_EQ((*paused)["paused"], true) << paused->dump();
  EXPECT_EQ((*paused)["version"], nullptr);
  const std::uint64_t done = (*paused)["done"];
  const std::uint64_t total = (*paused)["total"];
  EXPECT_GT(total, 0u);
  EXPECT_LE(done, total);
  EXPECT_EQ(Json::parse(read_file(settings)),
            (Json{{"volume", 7},
                  {"paused", {{"release", "1.0"}, {"done", done}, {"total", total}}}}));
  EXPECT_FALSE(wrenpatch::read_installed(game()));

  // The next start: the check offers the paused update (and, as for any interrupted update, the
  // engine's marker keeps the game from starting meanwhile).
  server_.set_handler({});
  auto checked = run_check();
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ((*checked)["needs_update"], true);
  EXPECT_EQ((*checked)["paused"], (Json{{"done", done}, {"total", total}}));

  // Resume: the kept pause goes as the update starts; its events go on from the paused figures.
  app_.clear();
  server_.clear_log();
  EXPECT_EQ(run_update(false).value(), (Json{{"version", "1.0"}, {"rebuilt", 3}}));
  EXPECT_EQ(Json::parse(read_file(settings)), (Json{{"volume", 7}}));
  std::vector<Json> downloading;
  for (const auto& e : app_.events()) {
    if (e.payload["phase"] == "downloading") downloading.push_back(e.payload);
  }
  ASSERT_FALSE(downloading.empty());
  EXPECT_GE(downloading.front()["done"].get<std::uint64_t>(), done);
  EXPECT_EQ(downloading.back(), (Json{{"phase", "downloading"}, {"done", total}, {"total", total}}));
  for (const auto& e : files) EXPECT_EQ(read_file(game() / e.path), e.content) << e.path;
  EXPECT_EQ(run_check().value()["paused"], nullptr);
  // A pause with no update running does nothing.
  EXPECT_EQ(pause(config_, Json::object(), app_), Json::object());
}

// A kept pause that the check finds nothing to resume for is forgotten; offline, it is kept.
TEST_F(CommandsTest, KeptPauseWithNothingToResumeIsForgotten) {
  const fs::path settings = data_.path() / std::string(kSettingsFile);
  const Json kept = {{"release", "1.0"}, {"done", 10}, {"total", 20}};
  const auto files = release_files();
  publish("1.0", files);
  struct Case {
    const char* name;
    Json paused;
    bool installed;  // release 1.0 fully installed
    bool online;
    bool forgotten;
  };
  const std::vector<Case> cases = {
      {"finished some other way", kept, true, true, true},
      {"another release since", {{"release", "0.9"}, {"done", 10}, {"total", 20}}, false, true,
       true},
      {"offline", kept, false, false, false},
      {"not a pause", Json("soon"), false, true, false},
      {"more done than total", {{"release", "1.0"}, {"done", 30}, {"total", 20}}, false, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    config_.content_url = server_.url() + "/";
    if (c.installed) {
      ASSERT_TRUE(run_update(false).has_value());
    }
    config_.content_url =
        c.online ? server_.url() + "/"
                 : "http://127.0.0.1:" + std::to_string(wrenpatch::testing::closed_port());
    write_file(settings, Json{{"volume", 7}, {"paused", c.paused}}.dump());
    auto checked = run_check();
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ((*checked)["paused"], nullptr);
    Json expected = {{"volume", 7}};
    if (!c.forgotten) expected["paused"] = c.paused;
    EXPECT_EQ(Json::parse(read_file(settings)), expected);
  }
}

TEST(CommandTableTest, BridgeRefusesUnknownCommandsAndBadArgumentsBeforeAnyWork) {
  Config config;
  const shell::CommandTable table = command_table(config);
  struct Case {
    const char* name;
    const char* args;
    const char* refusal;  // "" when the call is accepted
  } cases[] = {
      {"update", R"({"repair":false})", ""},
      {"update", R"({"repair":true,"extra":1})", ""},
      {"update", "{}", "invalid arguments for update: missing repair, which must be a boolean (true or false)"},
      {"update", R"({"repair":"yes"})", "invalid arguments for update: repair must be a boolean (true or false)"},
      {"update", R"({"repair":null})", "invalid arguments for update: repair must be a boolean (true or false)"},
      {"update", "[true]", "invalid arguments for update: the arguments must be an object"},
      {"update", "not json", "invalid arguments for update: the arguments must be an object"},
      {"check", "{}", ""},
      {"check", "", ""},
      {"plugin:updater|check", "{}", "no such command: plugin:updater|check"},
      {"Check", "{}", "no such command: Check"},
      {"move_game", R"({"path":"/games/wren"})", ""},
      {"move_game", "{}", "invalid arguments for move_game: missing path, which must be a string"},
      {"move_game", R"({"path":3})", "invalid arguments for move_game: path must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto call = table.resolve(c.name, c.args);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(call.has_value()) << call.error();
      EXPECT_EQ(call->command->name, c.name);
    } else {
      ASSERT_FALSE(call.has_value());
      EXPECT_EQ(call.error(), c.refusal);
    }
  }
  std::vector<std::string> names;
  for (const auto& c : table.commands()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"check", "update", "play", "self_update",
                                             "download_speed", "choose_folder",
                                             "install_folder", "move_game", "pause"}));
  // Pausing answers on the window's thread: it only asks the running update to stop.
  EXPECT_EQ(table.resolve("pause", "{}")->command->mode, shell::Mode::sync);
}

// The launcher's own update goes through the updater: a check that cannot reach its endpoint
// ends quietly with the launcher's version and sends no event.
TEST(CommandTableTest, SelfUpdateWithoutAnEndpointToReachAnswersItsVersion) {
  Config config;
  config.version = "1.0.0";
  config.updater.endpoint = "https://127.0.0.1:1/launcher/latest.json";
  FakeApp app(fs::path("/unused"));
  const shell::CommandTable table = command_table(config);
  auto call = table.resolve("self_update", "{}");
  ASSERT_TRUE(call.has_value());
  auto result = shell::run_command(*call->command, call->args, app);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (Json{{"version", config.version}, {"updated", false}}));
  EXPECT_TRUE(app.events().empty());
}

// Announces launcher 1.0.1 at `server`, to download from its /download/launcher with a signature
// that verifies nothing.
void announce_launcher_update(TestServer& server) {
  server.put("/launcher/latest.json", Json{{"version", "1.0.1"},
                                           {"url", server.url() + "/download/launcher"},
                                           {"signature", "c2lnbmF0dXJl"}}
                                          .dump());
}

// A launcher 1.0.0 whose update endpoint is `server`'s.
Config updating_config(const TestServer& server) {
  Config config;
  config.version = "1.0.0";
  config.updater.endpoint = server.url() + "/launcher/latest.json";
  config.updater.allow_insecure_transport = true;
  return config;
}

// An update that is found but cannot be downloaded: the page is told once that the launcher is
// being updated, before the download, and the command fails with the download's text.
TEST(CommandTableTest, SelfUpdateAnnouncesTheDownloadAndFailsWithItsText) {
  TestServer server;
  announce_launcher_update(server);
  const Config config = updating_config(server);
  FakeApp app(fs::path("/unused"));
  const shell::CommandTable table = command_table(config);
  auto call = table.resolve("self_update", "{}");
  ASSERT_TRUE(call.has_value());
  int downloads_seen_at_event = -1;
  server.set_handler([&](const httplib::Request& req, httplib::Response&) {
    if (req.path == "/download/launcher")
      downloads_seen_at_event = static_cast<int>(app.events().size());
    return false;
  });
  auto result = shell::run_command(*call->command, call->args, app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Download request failed with status: 404 Not Found");
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "progress");
  EXPECT_EQ(events[0].payload.dump(), R"({"phase":"launcher","done":0,"total":0})");
  EXPECT_EQ(downloads_seen_at_event, 1);

  // A download that runs is shown as it goes: bytes, size and what is left of its time.
  const std::string installer(300000, 'x');
  server.put("/download/launcher", installer);
  result = shell::run_command(*call->command, call->args, app);
  ASSERT_FALSE(result.has_value());
  const auto shown = app.events();
  ASSERT_GE(shown.size(), 3u);
  const Json& last = shown.back().payload;
  EXPECT_EQ(last["phase"], "launcher");
  EXPECT_EQ(last["done"], installer.size());
  EXPECT_EQ(last["total"], installer.size());
}

// The launcher remembers its updates in its local data folder: an update it installed an hour ago
// while it still reports an older version is not downloaded again, and the page goes on as with
// no update.
TEST(CommandTableTest, SelfUpdateDoesNotRepeatAnUpdateThatDidNotTake) {
  TestServer server;
  announce_launcher_update(server);
  TempDir data;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto an_hour_ago = std::chrono::duration_cast<std::chrono::seconds>(now).count() - 3600;
  wrenpatch::testing::write_file(data.path() / "launcher-update-attempt",
                                 "version 1.0.1\ntime " + std::to_string(an_hour_ago) + "\n");
  const Config config = updating_config(server);
  FakeApp app(data.path());
  const shell::CommandTable table = command_table(config);
  auto call = table.resolve("self_update", "{}");
  ASSERT_TRUE(call.has_value());
  auto result = shell::run_command(*call->command, call->args, app);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (Json{{"version", config.version}, {"updated", false}}));
  EXPECT_TRUE(app.events().empty());
}

// The first start after the launcher updated itself (the update it remembers is its own version
// now) says so, once.
TEST(CommandTableTest, SelfUpdateSaysOnceThatTheLauncherWasUpdated) {
  TestServer server;
  TempDir data;
  Config config = updating_config(server);
  wrenpatch::testing::write_file(data.path() / "launcher-update-attempt",
                                 "version " + config.version + "\ntime 1700000000\n");
  FakeApp app(data.path());
  const shell::CommandTable table = command_table(config);
  for (const bool updated : {true, false}) {
    auto call = table.resolve("self_update", "{}");
    ASSERT_TRUE(call.has_value());
    auto result = shell::run_command(*call->command, call->args, app);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, (Json{{"version", config.version}, {"updated", updated}}));
  }
  EXPECT_FALSE(fs::exists(data.path() / "launcher-update-attempt"));
}

// An update endpoint whose certificate comes from a CA of its own (a staging server) is reached
// only with that CA configured: with it the announced update is found and its download tried
// (its signature, made for other bytes, then fails it); without it the check fails at the TLS
// handshake and ends quietly, as any unreachable endpoint does.
TEST(CommandTableTest, SelfUpdateTrustsTheConfiguredExtraCa) {
  TempDir dir;
  launcher::updater::testing::TestCa ca(dir.path() / "ca");
  auto [cert, key] = ca.issue("staging", "IP:127.0.0.1");
  launcher::updater::testing::LoopbackServer server(cert, key);
  launcher::updater::testing::MinisignKey signing(dir.path() / "key");
  server.put("/launcher/latest.json",
             Json{{"version", "1.0.1"},
                  {"url", server.url() + "/download/launcher"},
                  {"signature", signing.sign("another launcher")}}
                 .dump(),
             "application/json");
  server.put("/download/launcher", std::string(1000, 'x'));
  struct Case {
    std::string name;
    std::string extra_ca;
    bool reaches_server;
  };
  const std::vector<Case> cases = {
      {"the staging CA", ca.ca_file().string(), true},
      {"the system's store alone", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.version = "1.0.0";
    config.updater.endpoint = server.url() + "/launcher/latest.json";
    config.updater.pubkey = signing.pubkey();
    config.updater.extra_ca_file = c.extra_ca;
    FakeApp app(fs::path("/unused"));
    const shell::CommandTable table = command_table(config);
    auto call = table.resolve("self_update", "{}");
    ASSERT_TRUE(call.has_value());
    const std::size_t served_before = server.log().size();
    auto result = shell::run_command(*call->command, call->args, app);
    if (c.reaches_server) {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().find("signature"), std::string::npos) << result.error();
      const auto log = server.log();
      ASSERT_EQ(log.size(), served_before + 2);
      EXPECT_EQ(log[served_before].path, "/launcher/latest.json");
      EXPECT_EQ(log[served_before + 1].path, "/download/launcher");
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, (Json{{"version", config.version}, {"updated", false}}));
      EXPECT_EQ(server.log().size(), served_before);
    }
  }
}

TEST(CommandTableTest, AThrowingHandlerBecomesTheFailedTaskText) {
  FakeApp app(fs::path("/unused"));
  shell::Command command{"boom", shell::Mode::async, {}, [](const Json&, shell::App&) -> shell::CommandResult {
                           throw std::runtime_error("out of memory");
                         }};
  EXPECT_EQ(shell::run_command(command, Json::object(), app).error(),
            "the command boom stopped unexpectedly: out of memory");
}

// The content-server setting is a list of addresses separated by spaces (or tabs).
TEST(ConfigTest, ContentServersAreAListSeparatedBySpaces) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"https://a.example", {"https://a.example"}},
      {" https://a.example\thttp://127.0.0.1:8080/  https://b.example/store ",
       {"https://a.example", "http://127.0.0.1:8080/", "https://b.example/store"}},
      {"  ", {}},
      {"", {}},
  };
  for (const auto& [setting, urls] : cases) EXPECT_EQ(content_urls(setting), urls) << setting;
}

// Play runs what the content server's release names, so the launcher fetches it over https only;
// plain http is for this machine (local tests, the demo).
TEST(ConfigTest, ContentServerMustBeHttpsOrThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"https://content.wrensagas.com", true},
      {"https://cdn.example.net:8443/wren/", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost", true},
      {"http://127.0.0.1:8080/store/", true},
      {"http://content.wrensagas.com", false},
      {"http://127.0.0.1.evil.example:80", false},
      {"http://localhost@evil.example", false},
      {"http://localhost:80@evil.example/", false},
      {"http://[::1]:8080/", true},
      {"https://", false},
      {"ftp://127.0.0.1", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(content_url_allowed(url), allowed) << url;
}

}  // namespace
}  // namespace launcher

namespace launcher {
namespace {

// The folder the player chose for the game is the one every command works on: the check reads
// its record, the update installs there, a repair restores its files and Play starts the game
// from it; the default folder is never made.
TEST_F(CommandsTest, EveryCommandUsesTheChosenFolder) {
  TempDir elsewhere;
  const fs::path chosen = elsewhere.path() / "Games" / "Wren Sagas";
  ASSERT_TRUE(change_settings(data_.path(), [&](Json& settings) {
                settings[std::string(kGameFolderKey)] = chosen.string();
              }).has_value());
  // The game leaves a mark in its working folder.
  publish("1.0", {{"bin/game", "#!/bin/sh\n: > started\n", true}, {"data/a.pak", "pak"}});

  EXPECT_EQ(run_check()->at("needs_update"), true);
  ASSERT_TRUE(run_update(false).has_value());
  EXPECT_EQ(read_file(chosen / "data/a.pak"), "pak");
  EXPECT_EQ(run_check()->at("installed"), "1.0");

  write_file(chosen / "data/a.pak", "damaged");
  EXPECT_EQ(run_update(true).value().at("rebuilt"), 1);
  EXPECT_EQ(read_file(chosen / "data/a.pak"), "pak");

  auto played = play(config_, Json::object(), app_);
  ASSERT_TRUE(played.has_value()) << played.error();
  // The game runs on its own; its mark shows where it started (bounded wait, no time asserted).
  for (int i = 0; i < 2000 && !fs::exists(chosen / "started"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::exists(chosen / "started"));
  EXPECT_FALSE(fs::exists(game()));
}

}  // namespace
}  // namespace launcher
