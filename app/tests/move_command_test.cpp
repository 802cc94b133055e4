// The `move_game` command against the loopback test server: a moved game is the one that check,
// update and play use; a move cut short (the settings still keeping it) settles at the next use of
// the game folder; refusals and failures leave the game and the settings as they were.
#include "move_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "fake_app.hpp"
#include "game_dir.hpp"
#include "play.hpp"
#include "release.hpp"
#include "settings.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "wrenpatch/manifest.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using testing::FakeApp;
using wrenpatch::testing::read_file;
using wrenpatch::testing::ReleaseFile;
using wrenpatch::testing::TempDir;
using wrenpatch::testing::TestServer;
using wrenpatch::testing::write_file;

constexpr std::size_t kChunk = 1024;

class MoveCommandTest : public ::testing::Test {
 protected:
  MoveCommandTest() : app_(data_.path()) {
    config_.content_url = server_.url() + "/";
    config_.platform = "linux";
    config_.game_folder_name = "game";
  }

  fs::path game() const { return data_.path() / "game"; }

  // A release whose program notes the folder it was started in.
  std::vector<ReleaseFile> release_files(const std::string& readme) const {
    using wrenpatch::testing::random_bytes;
    const std::string program =
        "#!/bin/sh\npwd > '" + (elsewhere_.path() / "started-in").string() + "'\n";
    return {{"bin/game", program, true},
            {"data/a.pak", random_bytes(300'000, 2)},
            {"data/levels/b.pak", random_bytes(5000, 3)},
            {"readme.txt", readme}};
  }

  void publish(const std::string& version, const std::vector<ReleaseFile>& files) {
    auto m = wrenpatch::testing::make_release(version, files, kChunk, &server_, "bin/game");
    wrenpatch::testing::serve_manifest(server_, m, "linux");
  }

  void install() {
    publish("1.0", release_files("hello"));
    auto installed = update(config_, Json{{"repair", false}}, app_);
    ASSERT_TRUE(installed) << installed.error();
    app_.clear();
  }

  shell::CommandResult move_to(const fs::path& to) {
    return move_game(config_, Json{{"path", path_to_utf8(to)}}, app_);
  }

  Json settings() const { return read_settings(data_.path()); }

  TestServer server_;
  TempDir data_;
  TempDir elsewhere_;
  FakeApp app_;
  Config config_;
};

TEST_F(MoveCommandTest, EveryCommandUsesTheMovedGame) {
  install();
  write_file(game() / "screenshots/shot.png", "mine");
  const fs::path to = elsewhere_.path() / "Games/Wren Sagas";
  auto moved = move_to(to);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (Json{{"path", path_to_utf8(to)}}));
  const auto events = app_.events();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e.event, "progress");
    EXPECT_EQ(e.payload["phase"], "moving");
  }
  EXPECT_EQ(events.back().payload["done"], events.back().payload["total"]);
  EXPECT_EQ(settings(), (Json{{"game_folder", path_to_utf8(to)}}));
  EXPECT_EQ(read_file(to / "readme.txt"), "hello");
  // On one disk the folder moves whole, the player's files with it.
  EXPECT_EQ(read_file(to / "screenshots/shot.png"), "mine");
  EXPECT_FALSE(fs::exists(game()));

  EXPECT_EQ(check(config_, Json::object(), app_)->dump(),
            R"({"installed":"1.0","online":true,"needs_update":false,"server_error":false,"paused":null})");
  publish("2.0", release_files("hello again"));
  auto updated = update(config_, Json{{"repair", false}}, app_);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ((*updated)["version"], "2.0");
  EXPECT_EQ(read_file(to / "readme.txt"), "hello again");
  EXPECT_FALSE(fs::exists(game()));

  ASSERT_TRUE(play(config_, Json::object(), app_));
  const fs::path note = elsewhere_.path() / "started-in";
  // The game runs on its own; its note appears when it has run (bounded, never a timing check).
  for (int i = 0; i < 3000 && (!fs::exists(note) || read_file(note).empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(note));
  EXPECT_EQ(fs::path(read_file(note).substr(0, read_file(note).size() - 1)), to);

  // And back to the default folder: the setting goes, as it never was chosen.
  app_.clear();
  auto back = move_to(game());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(settings(), Json::object());
  EXPECT_EQ(read_file(game() / "readme.txt"), "hello again");
  EXPECT_EQ(check(config_, Json::object(), app_)->dump(),
            R"({"installed":"2.0","online":true,"needs_update":false,"server_error":false,"paused":null})");
}

// A launcher cut off during a move leaves the move kept in its settings; the next command that
// uses the game folder settles it, whichever of the two folders holds the complete game.
TEST_F(MoveCommandTest, AMoveCutShortSettlesAtTheNextUse) {
  struct Case {
    const char* name;
    bool complete_at_new;  // the record reached the new folder
    bool noted;            // the new folder was written as the game folder
  };
  const Case cases[] = {
      {"copy begun, no record there", false, false},
      {"copy complete, not yet noted", true, false},
      {"copy complete and noted, old folder not tidied", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    fs::remove(data_.path() / kSettingsFile);
    install();
    write_file(game() / "screenshots/shot.png", "mine");
    const fs::path to = elsewhere_.path() / c.name;
    fs::create_directories(to / "data");
    fs::copy_file(game() / "data/a.pak", to / "data/a.pak");
    if (c.complete_at_new) {
      fs::copy(game(), to, fs::copy_options::recursive | fs::copy_options::skip_existing);
      fs::remove_all(to / "screenshots");
    }
    ASSERT_TRUE(change_settings(data_.path(), [&](Json& s) {
      s["moving"] = {{"from", path_to_utf8(game())}, {"to", path_to_utf8(to)}};
      if (c.noted) s["game_folder"] = path_to_utf8(to);
    }));
    const fs::path at = c.complete_at_new ? to : game();
    const fs::path other = c.complete_at_new ? game() : to;

    EXPECT_EQ(check(config_, Json::object(), app_)->dump(),
              R"({"installed":"1.0","online":true,"needs_update":false,"server_error":false,"paused":null})");
    const Json kept = c.complete_at_new ? Json{{"game_folder", path_to_utf8(to)}} : Json::object();
    EXPECT_EQ(settings(), kept);
    EXPECT_EQ(*game_dir(config_, app_), at);
    EXPECT_TRUE(wrenpatch::read_installed(at));
    EXPECT_FALSE(fs::exists(wrenpatch::engine_dir(other)));
    EXPECT_FALSE(fs::exists(other / "data"));
    EXPECT_EQ(read_file(game() / "screenshots/shot.png"), "mine");
    // A repair finds nothing to restore: the game is whole where it is.
    auto repaired = update(config_, Json{{"repair", true}}, app_);
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ((*repaired)["rebuilt"], 0);
  }
}

TEST_F(MoveCommandTest, WhileAMoveRunsTheGameFolderIsInNeitherPlace) {
  install();
  ASSERT_TRUE(change_settings(data_.path(), [&](Json& s) {
    s["moving"] = {{"from", path_to_utf8(game())}, {"to", path_to_utf8(elsewhere_ / "new")}};
  }));
  const auto running = hold_game_folder();
  ASSERT_TRUE(running);
  const std::string busy = "The game is being moved; wait until it is done.";
  EXPECT_EQ(check(config_, Json::object(), app_).error(), busy);
  EXPECT_EQ(update(config_, Json{{"repair", false}}, app_).error(), busy);
  EXPECT_EQ(play(config_, Json::object(), app_).error(), busy);
  EXPECT_EQ(move_to(elsewhere_ / "other").error(), "The game is already being moved.");
}

// Commands that start together at the next start all get the settled folder: one settles, the
// others wait for it.
TEST_F(MoveCommandTest, CommandsStartingTogetherAllSeeTheSettledFolder) {
  install();
  const fs::path to = elsewhere_ / "new";
  fs::copy(game(), to, fs::copy_options::recursive);
  ASSERT_TRUE(change_settings(data_.path(), [&](Json& s) {
    s["moving"] = {{"from", path_to_utf8(game())}, {"to", path_to_utf8(to)}};
  }));
  std::vector<wrenpatch::Result<fs::path>> seen(4, wrenpatch::Result<fs::path>(fs::path()));
  {
    std::vector<std::jthread> threads;
    for (auto& result : seen) {
      threads.emplace_back([&] { result = game_dir(config_, app_); });
    }
  }
  for (const auto& result : seen) {
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, to);
  }
  EXPECT_EQ(settings(), (Json{{"game_folder", path_to_utf8(to)}}));
  EXPECT_FALSE(fs::exists(game()));
}

// Onto another disk (a small file system mounted for the test) the game is copied: every byte is
// checked, the copy must fit, the player's files stay in the old folder, and a move that fails
// leaves the game and the settings as they were.
TEST_F(MoveCommandTest, OntoAnotherDiskTheCopyIsCheckedAndMustFit) {
  struct Case {
    const char* name;
    std::uint64_t disk;  // bytes of the other file system
    bool damaged;        // a byte of the installed game changed
    std::string text;    // the refusal's start, "" for a move
  };
  const Case cases[] = {
      {"a move", 64 << 20, false, ""},
      {"too little room", 128 << 10, false, "There is not enough room for the game on "},
      {"a damaged file", 64 << 20, true,
       "data/a.pak is not as the installed release has it; repair the game before moving it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wrenpatch::testing::SmallFileSystem other(c.disk);
    if (other.path().empty()) GTEST_SKIP() << other.why_not();
    fs::remove_all(game());
    fs::remove(data_.path() / kSettingsFile);
    install();
    write_file(game() / "screenshots/shot.png", "mine");
    if (c.damaged) {
      std::string bytes = read_file(game() / "data/a.pak");
      bytes[1000] ^= 1;
      write_file(game() / "data/a.pak", bytes);
    }
    const fs::path to = other.path() / "Wren Sagas";
    auto moved = move_to(to);
    if (c.text.empty()) {
      ASSERT_TRUE(moved) << moved.error();
      EXPECT_EQ(*moved, (Json{{"path", path_to_utf8(to)}}));
      EXPECT_EQ(settings(), (Json{{"game_folder", path_to_utf8(to)}}));
      EXPECT_EQ(read_file(to / "readme.txt"), "hello");
      EXPECT_FALSE(fs::exists(to / "screenshots"));
      EXPECT_EQ(read_file(game() / "screenshots/shot.png"), "mine");
      EXPECT_FALSE(fs::exists(game() / "data"));
      EXPECT_FALSE(fs::exists(wrenpatch::engine_dir(game())));
      EXPECT_EQ(check(config_, Json::object(), app_)->dump(),
                R"({"installed":"1.0","online":true,"needs_update":false,"server_error":false,"paused":null})");
    } else {
      ASSERT_FALSE(moved);
      EXPECT_TRUE(moved.error().starts_with(c.text)) << moved.error();
      EXPECT_EQ(settings(), Json::object());
      EXPECT_FALSE(fs::exists(to));
      EXPECT_TRUE(wrenpatch::read_installed(game()));
      EXPECT_EQ(*game_dir(config_, app_), game());
    }
  }
}

// A move that is refused or fails leaves the game where it was and the settings as they were.
TEST_F(MoveCommandTest, RefusalsAndFailuresKeepTheGameWhereItWas) {
  install();
  write_file(elsewhere_ / "full/save.dat", "mine");
  struct Case {
    const char* name;
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"the game folder itself", path_to_utf8(game()), "The game is already in that folder."},
      {"the game folder, written another way", path_to_utf8(game()) + "/",
       "The game is already in that folder."},
      {"a relative path", "Games/Wren", "Choose the new folder by its full path."},
      {"a folder with something in it", path_to_utf8(elsewhere_ / "full"),
       "That folder isn't empty. Choose an empty folder to move the game to."},
      {"a folder inside the game folder", path_to_utf8(game() / "data/new"),
       "That folder is inside the game's folder. Choose another one."},
      // The picker's checks hold for a folder named any other way too.
      {"a system folder", "/usr/share/wren-sagas",
       "That folder belongs to the system. Choose another one."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(move_game(config_, Json{{"path", c.path}}, app_).error(), c.text);
    EXPECT_EQ(settings(), Json::object());
    EXPECT_EQ(*game_dir(config_, app_), game());
    EXPECT_TRUE(wrenpatch::read_installed(game()));
  }
  fs::remove_all(elsewhere_ / "full");
  EXPECT_FALSE(fs::exists(game() / "data/new"));

  // Nothing installed yet.
  fs::remove_all(game());
  EXPECT_EQ(move_to(elsewhere_ / "new").error(),
            "There is no installed game in " + path_to_utf8(game()) + " to move.");
  EXPECT_EQ(settings(), Json::object());
}

}  // namespace
}  // namespace launcher
