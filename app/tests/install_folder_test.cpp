// Where the game goes: the checks a chosen folder passes or fails with their sentence, the
// `choose_folder` and `install_folder` commands, against a release on the loopback test server.
#include "install_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "fake_app.hpp"
#include "launcher_updater/updater.hpp"
#include "release.hpp"
#include "settings.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "wrenpatch/game_layout.hpp"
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

constexpr std::size_t kChunk = 1024;

// Sets or clears the immutable attribute (nobody, not even root, may then add a file to a folder).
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

class InstallFolderTest : public ::testing::Test {
 protected:
  InstallFolderTest() : app_(data_.path()) {
    config_.content_url = server_.url() + "/";
    config_.platform = "linux";
    config_.game_folder_name = "game";
    release_ = wrenpatch::testing::make_release("1.0", files_, kChunk, &server_, "bin/game");
    wrenpatch::testing::serve_manifest(server_, release_, "linux");
  }

  fs::path default_game() const { return data_.path() / "game"; }
  // A place for the folders a test offers, apart from the launcher's data folder.
  fs::path place(const std::string& name) const { return places_.path() / name; }

  std::expected<FolderFacts, std::string> check(const fs::path& folder,
                                                FolderUse use = FolderUse::install) {
    return check_folder(config_, app_, folder, use, release_, default_game());
  }

  shell::CommandResult folder_command(const Json& args) {
    return install_folder(config_, args, app_);
  }

  // The game's files as the release has them, under `folder`.
  void put_game_files(const fs::path& folder) const {
    for (const ReleaseFile& file : files_) write_file(folder / file.path, file.content);
  }

  const std::vector<ReleaseFile> files_ = {
      {"bin/game", wrenpatch::testing::random_bytes(3000, 1), true},
      {"data/a.pak", wrenpatch::testing::random_bytes(50000, 2)},
  };
  TestServer server_;
  TempDir data_;
  TempDir places_;
  FakeApp app_;
  Config config_;
  wrenpatch::Manifest release_;
};

// Each folder a player may pick that cannot take the game, and the sentence that says why.
TEST_F(InstallFolderTest, RefusedFoldersSayWhyInOneSentence) {
  const auto program = updater::current_executable();
  ASSERT_TRUE(program) << program.error().to_string();
  write_file(place("a-file"), "x");
  write_file(place("busy/notes.txt"), "mine");
  put_game_files(place("game-and-more"));
  write_file(place("game-and-more/save.dat"), "mine");
  fs::create_directory_symlink("/usr", place("to-usr"));
  fs::create_directory_symlink(program->parent_path(), place("to-launcher"));
  struct Case {
    std::string name;
    fs::path folder;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"relative", "games/wren", kNotAbsoluteText},
      {"the root", "/", kSystemFolderText},
      {"a system folder", "/etc", kSystemFolderText},
      {"inside a system folder", "/usr/share/games/wren", kSystemFolderText},
      {"a lib folder", "/lib/wren", kSystemFolderText},
      {"through a link to a system folder", place("to-usr") / "wren", kSystemFolderText},
      {"the launcher's folder", program->parent_path(), kLauncherFolderText},
      {"inside the launcher's folder", program->parent_path() / "game", kLauncherFolderText},
      {"through a link to the launcher's folder", place("to-launcher") / "game",
       kLauncherFolderText},
      {"a file", place("a-file"), kNotAFolderText},
      {"below a file", place("a-file") / "game", kNotAFolderText},
      {"other files", place("busy"), kOtherFilesText},
      {"the game's files and others", place("game-and-more"), kOtherFilesText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = check(c.folder);
    ASSERT_FALSE(facts.has_value());
    EXPECT_EQ(facts.error(), c.sentence);
  }
  // Nothing was made anywhere on the way.
  EXPECT_FALSE(fs::exists(place("a-file").parent_path() / "game"));
  EXPECT_FALSE(fs::exists(program->parent_path() / "game"));
}

TEST_F(InstallFolderTest, AFolderThisUserCannotWriteToIsRefused) {
  fs::create_directories(place("locked"));
  if (!set_immutable(place("locked"), true)) GTEST_SKIP() << "no immutable attribute here";
  const auto inside = check(place("locked"));
  const auto below = check(place("locked") / "new" / "game");
  set_immutable(place("locked"), false);
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error(), kNotWritableText);
  // A missing folder is made by the update: the nearest folder above it that exists must take it.
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error(), kNotWritableText);
  EXPECT_TRUE(fs::is_empty(place("locked")));
}

// A disk without room for the release refuses the folder with the update's own figures.
TEST_F(InstallFolderTest, ADiskWithoutRoomIsRefusedWithTheFigures) {
  wrenpatch::testing::SmallFileSystem disk(1 << 20);
  if (disk.path().empty()) GTEST_SKIP() << disk.why_not();
  const std::vector<ReleaseFile> big = {
      {"bin/game", wrenpatch::testing::random_bytes(3 << 20, 3), true}};
  // Large chunks: a record of a few lines beside the 3 MB file.
  release_ = wrenpatch::testing::make_release("2.0", big, 1 << 20, &server_, "bin/game");
  wrenpatch::testing::serve_manifest(server_, release_, "linux");
  const auto facts = check(disk.path() / "game");
  ASSERT_FALSE(facts.has_value());
  const auto free = fs::space(disk.path()).available;
  EXPECT_EQ(facts.error(), "There isn't enough room on that disk: the game needs 3.1 MB and " +
                               size_text(free, false) + " is free. Choose another folder.");
  EXPECT_EQ(fs::directory_iterator(disk.path()), fs::directory_iterator());
  // The update itself, sent there, would refuse by the same rule.
  ASSERT_TRUE(change_settings(data_.path(), [&](Json& settings) {
                settings[std::string(kGameFolderKey)] = (disk.path() / "game").string();
              }).has_value());
  const auto updated = update(config_, Json{{"repair", false}}, app_);
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(updated.error().starts_with("not enough disk space: the update needs ")) << updated.error();
}

// Folders that can take the game: what the page is told about each.
TEST_F(InstallFolderTest, AcceptedFoldersAndWhatTheyHold) {
  fs::create_directories(place("empty"));
  put_game_files(place("files-only"));
  put_game_files(place("recorded"));
  write_file(place("recorded/save.dat"), "a player's file beside the game");
  ASSERT_TRUE(wrenpatch::write_installed(place("recorded"), release_).has_value());
  write_file(wrenpatch::staging_dir(place("cut-off")) / "data/a.pak", "half");
  write_file(place("cut-off/bin/game"), files_[0].content);
  struct Case {
    std::string name;
    fs::path folder;
    bool holds_game;
    bool needed_known;
  };
  const std::vector<Case> cases = {
      {"missing", place("new/deeper/game"), false, true},
      {"empty", place("empty"), false, true},
      {"trailing separator", place("empty") / "", false, true},
      {"the release's files", place("files-only"), true, false},
      {"a recorded release", place("recorded"), true, false},
      {"an install that was cut off", place("cut-off"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = check(c.folder);
    ASSERT_TRUE(facts.has_value()) << facts.error();
    // Given without a trailing separator.
    EXPECT_EQ(facts->path, c.folder.has_filename() ? c.folder : c.folder.parent_path());
    EXPECT_EQ(facts->holds_game, c.holds_game);
    EXPECT_TRUE(facts->free.has_value());
    EXPECT_EQ(facts->needed.has_value(), c.needed_known);
    // The release's bytes at least, on whole blocks.
    if (c.needed_known) {
      EXPECT_GE(*facts->needed, 53000u);
    }
  }
  EXPECT_FALSE(fs::exists(place("new")));
  EXPECT_TRUE(fs::is_empty(place("empty")));
}

// A move needs an empty or missing folder that is not the game's own.
TEST_F(InstallFolderTest, AMoveTakesOnlyAnEmptyFolderOutsideTheGame) {
  put_game_files(default_game());
  fs::create_directories(place("empty"));
  put_game_files(place("files-only"));
  struct Case {
    std::string name;
    fs::path folder;
    const char* sentence;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"empty", place("empty"), nullptr},
      {"missing", place("new"), nullptr},
      {"the game's files", place("files-only"), kNotEmptyText},
      {"the game folder", default_game(), kGameFolderText},
      {"inside the game folder", default_game() / "bin" / "new", kInsideGameText},
      {"a system folder", "/opt/wren", kSystemFolderText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = check(c.folder, FolderUse::move);
    if (c.sentence == nullptr) {
      EXPECT_TRUE(facts.has_value()) << facts.error();
    } else {
      ASSERT_FALSE(facts.has_value());
      EXPECT_EQ(facts.error(), c.sentence);
    }
  }
}

TEST_F(InstallFolderTest, ChooseFolderOpensAtTheGameFolderAndSaysWhatIsWrong) {
  fs::create_directories(place("empty"));
  write_file(place("busy/notes.txt"), "mine");
  put_game_files(place("files-only"));
  std::vector<fs::path> starts;
  std::optional<fs::path> answer;
  app_.picker = [&](const fs::path& start) -> wrenpatch::Result<std::optional<fs::path>> {
    starts.push_back(start);
    return answer;
  };
  struct Case {
    std::string name;
    std::optional<fs::path> picked;
    std::string purpose;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"cancelled", std::nullopt, "", Json{{"path", nullptr}, {"problem", nullptr}}},
      {"an empty folder", place("empty"), "",
       Json{{"path", place("empty").string()}, {"problem", nullptr}}},
      {"other files", place("busy"), "",
       Json{{"path", place("busy").string()}, {"problem", kOtherFilesText}}},
      {"the game's files", place("files-only"), "",
       Json{{"path", place("files-only").string()}, {"problem", nullptr}}},
      {"the game's files for a move", place("files-only"), "move",
       Json{{"path", place("files-only").string()}, {"problem", kNotEmptyText}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.picked;
    const Json args = c.purpose.empty() ? Json::object() : Json{{"purpose", c.purpose}};
    const auto result = choose_folder(config_, args, app_);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
  EXPECT_EQ(starts, std::vector<fs::path>(cases.size(), default_game()));

  app_.picker = nullptr;
  EXPECT_EQ(choose_folder(config_, Json::object(), app_).error(),
            "this launcher has no folder picker");
}

// The folder for the first install: shown, changed and kept, then no longer changed this way once
// the install has begun.
TEST_F(InstallFolderTest, InstallFolderIsShownKeptAndThenFixed) {
  auto shown = folder_command(Json::object());
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ(shown->at("path"), default_game().string());
  EXPECT_EQ(shown->at("default"), true);
  EXPECT_EQ(shown->at("holds_game"), false);
  EXPECT_EQ(shown->at("begun"), false);
  EXPECT_EQ(shown->at("installed"), false);
  EXPECT_GE(shown->at("needed").get<std::uint64_t>(), 53000u);
  EXPECT_GT(shown->at("free").get<std::uint64_t>(), 0u);
  EXPECT_FALSE(fs::exists(default_game()));

  // A refusal keeps what was kept.
  write_file(place("busy/notes.txt"), "mine");
  EXPECT_EQ(folder_command(Json{{"path", place("busy").string()}}).error(), kOtherFilesText);
  EXPECT_EQ(game_dir(config_, app_).value(), default_game());
  EXPECT_EQ(folder_command(Json{{"path", 7}}).error(),
            "invalid arguments for install_folder: path must be a string");

  const fs::path chosen = place("Wren Sagas ünï");
  auto kept = folder_command(Json{{"path", chosen.string()}});
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->at("path"), chosen.string());
  EXPECT_EQ(kept->at("default"), false);
  EXPECT_EQ(game_dir(config_, app_).value(), chosen);
  EXPECT_EQ(folder_command(Json::object())->at("path"), chosen.string());

  // Back to the default: nothing is kept for it.
  kept = folder_command(Json{{"path", default_game().string()}});
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->at("default"), true);
  EXPECT_FALSE(read_settings(data_.path()).contains(std::string(kGameFolderKey)));

  ASSERT_TRUE(folder_command(Json{{"path", chosen.string()}}).has_value());
  ASSERT_TRUE(update(config_, Json{{"repair", false}}, app_).has_value());
  shown = folder_command(Json::object());
  EXPECT_EQ(shown->at("holds_game"), true);
  EXPECT_EQ(shown->at("begun"), true);
  EXPECT_EQ(shown->at("installed"), true);
  EXPECT_EQ(shown->at("needed"), nullptr);
  fs::create_directories(place("empty"));
  EXPECT_EQ(folder_command(Json{{"path", place("empty").string()}}).error(),
            kAlreadyInstalledText);
  EXPECT_EQ(game_dir(config_, app_).value(), chosen);
}

// A folder that holds the game's files without a record is taken as it is: the install checks
// them, downloads nothing it has, and only what differs.
TEST_F(InstallFolderTest, AFolderHoldingTheGameIsAdoptedAndOnlyWhatDiffersIsFetched) {
  const fs::path kept = place("copied from a friend");
  put_game_files(kept);
  ASSERT_TRUE(folder_command(Json{{"path", kept.string()}}).has_value());
  server_.clear_log();
  auto installed = update(config_, Json{{"repair", false}}, app_);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->at("rebuilt"), 0);
  for (const auto& r : server_.requests()) {
    EXPECT_FALSE(r.path.starts_with("/chunks/") || r.path.starts_with("/packs/")) << r.path;
  }
  EXPECT_EQ(wrenpatch::read_installed(kept)->version, "1.0");

  // One file that differs is all that is fetched.
  const fs::path other = place("an older copy");
  put_game_files(other);
  write_file(other / files_[1].path, "an older pak");
  // (The first copy given up before anything was recorded there, the folder may change again.)
  ASSERT_TRUE(fs::remove_all(wrenpatch::engine_dir(kept)));
  ASSERT_TRUE(folder_command(Json{{"path", other.string()}}).has_value());
  installed = update(config_, Json{{"repair", false}}, app_);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->at("rebuilt"), 1);
  EXPECT_EQ(wrenpatch::testing::read_file(other / files_[1].path), files_[1].content);
}

TEST(SizeTextTest, MegabytesThenGigabytesRoundedAsAsked) {
  constexpr std::uint64_t kMiB = 1048576;
  constexpr std::uint64_t kGiB = 1073741824;
  struct Case {
    std::uint64_t bytes;
    const char* up;
    const char* down;
  };
  const std::vector<Case> cases = {
      {0, "0.0 MB", "0.0 MB"},
      {1, "0.1 MB", "0.0 MB"},
      {5 * kMiB, "5.0 MB", "5.0 MB"},
      {10 * kMiB - 1, "10 MB", "9.9 MB"},
      {1023 * kMiB, "1,023 MB", "1,023 MB"},
      {kGiB, "1.0 GB", "1.0 GB"},
      {3 * kGiB + kGiB / 2, "3.5 GB", "3.5 GB"},
      {3 * kGiB + kGiB / 5, "3.2 GB", "3.1 GB"},
      {10 * kGiB - 1, "10 GB", "9.9 GB"},
      {120 * kGiB + 1, "121 GB", "120 GB"},
      {4000 * kGiB, "4,000 GB", "4,000 GB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(size_text(c.bytes, true), c.up) << c.bytes;
    EXPECT_EQ(size_text(c.bytes, false), c.down) << c.bytes;
  }
}

}  // namespace
}  // namespace launcher
