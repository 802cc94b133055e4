// Moving an installed game: by one rename and file by file (forced on one file system, and for
// real onto another where a small file system can be mounted), the refusals, files that are not
// as recorded, links, a stop, a failing record of the new place, the room check, and settling.
#include "wrenpatch/move.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "release.hpp"
#include "test_util.hpp"
#include "wrenpatch/game_layout.hpp"
#include "wrenpatch/manifest.hpp"

namespace wrenpatch::testing {
namespace {

const std::vector<ReleaseFile> kGame = {
    {"bin/game", random_bytes(3000, 1), true},
    {"data/levels/one.bin", random_bytes(9000, 2)},
    {"data/levels/two.bin", random_bytes(1, 3)},
    {"data/empty", ""},
    {"readme.txt", "hello"},
};
const std::string kSignature = "untrusted comment: a signature\nbytes\n";
#ifdef _WIN32
constexpr bool kHasExecutableBits = false;
#else
constexpr bool kHasExecutableBits = true;
#endif

// Every file below `root` by '/'-separated relative path with its bytes (links listed by target,
// empty folders with a trailing '/'), leaving out the update lock that a move takes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (rel == ".wren/lock" || rel.ends_with("/.wren/lock")) continue;
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path());
    } else if (fs::is_empty(it->path())) {
      out[rel + "/"] = "";
    }
  }
  return out;
}

// The game's own files and the engine's record as a complete installation has them.
std::map<std::string, std::string> installation() {
  std::map<std::string, std::string> out;
  for (const auto& file : kGame) out[file.path] = file.content;
  return out;
}

// Checks that `dir` holds the complete game: every listed file, its executable bit, the record and
// the signature.
void expect_game_at(const fs::path& dir, const Manifest& record) {
  for (const auto& file : kGame) {
    ASSERT_TRUE(fs::is_regular_file(dir / file.path)) << file.path;
    EXPECT_EQ(read_file(dir / file.path), file.content) << file.path;
    if (kHasExecutableBits) {
      const bool exec =
          (fs::status(dir / file.path).permissions() & fs::perms::owner_exec) != fs::perms::none;
      EXPECT_EQ(exec, file.exec) << file.path;
    }
  }
  const auto installed = read_installed(dir);
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, record);
  EXPECT_EQ(read_file(release_signature_path(dir)), kSignature);
}

struct Moved {
  Status status;
  std::vector<Progress> reports;
  int recorded = 0;
  // Whether the game was complete at the new folder when its place was recorded.
  bool complete_when_recorded = false;
};

Moved move(const fs::path& from, const fs::path& to, MoveWay way,
           std::function<Status()> record = {}, const std::stop_token& stop = {},
           std::function<void(const Progress&)> on_report = {}) {
  Moved moved;
  std::mutex mutex;
  moved.status = move_game(
      from, to,
      [&]() -> Status {
        ++moved.recorded;
        moved.complete_when_recorded = read_installed(to).has_value();
        for (const auto& file : kGame) {
          if (!fs::exists(to / file.path)) moved.complete_when_recorded = false;
        }
        return record ? record() : Status{};
      },
      [&](const Progress& progress) {
        std::lock_guard lock(mutex);
        moved.reports.push_back(progress);
        if (on_report) on_report(progress);
      },
      stop, way);
  return moved;
}

TEST(MoveTest, MovesTheGameAndLeavesThePlayersFiles) {
  SmallFileSystem other(64 << 20);
  struct Case {
    const char* name;
    MoveWay way;
    bool other_disk;
    bool players_files;  // a screenshot folder of the player's in the old game folder
    bool target_exists;  // the new folder is there already, empty
  };
  const Case cases[] = {
      {"one rename", MoveWay::any, false, false, false},
      {"one rename onto an empty folder", MoveWay::any, false, true, true},
      {"file by file on one disk", MoveWay::copy, false, true, false},
      {"file by file on one disk into an empty folder", MoveWay::copy, false, false, true},
      {"onto another disk", MoveWay::any, true, true, false},
      {"onto another disk, into an empty folder", MoveWay::any, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_disk && other.path().empty()) {
      std::cout << "skipping \"" << c.name << "\": " << other.why_not() << "\n";
      continue;
    }
    TempDir temp;
    const fs::path from = temp / "old/game";
    const fs::path to = (c.other_disk ? other.path() / c.name : temp / "new") / "games/wren";
    if (c.target_exists) fs::create_directories(to);
    const Manifest record = install_by_hand(from, kGame, 1024, kSignature);
    if (c.players_files) write_file(from / "screenshots/one.png", "picture");
    if (c.players_files) write_file(from / "data/my-notes.txt", "notes");

    const Moved moved = move(from, to, c.way);
    ASSERT_TRUE(moved.status) << moved.status.error().to_string();
    expect_game_at(to, record);
    EXPECT_EQ(moved.recorded, 1);
    EXPECT_TRUE(moved.complete_when_recorded);
    // Nothing but the game came along.
    std::map<std::string, std::string> wanted = installation();
    wanted[".wren/installed.json"] = serialize_manifest(record);
    wanted[".wren/release.minisig"] = kSignature;
    const std::map<std::string, std::string> found = tree(to);
    if (c.way == MoveWay::any && !c.other_disk && c.players_files) {
      // A rename takes the whole folder, the player's files in it too.
      wanted["screenshots/one.png"] = "picture";
      wanted["data/my-notes.txt"] = "notes";
    }
    EXPECT_EQ(found, wanted);
    if (c.way == MoveWay::any && !c.other_disk) {
      EXPECT_FALSE(fs::exists(from));
    } else if (c.players_files) {
      EXPECT_EQ(tree(from), (std::map<std::string, std::string>{{"screenshots/one.png", "picture"},
                                                                {"data/my-notes.txt", "notes"}}));
    } else {
      EXPECT_FALSE(fs::exists(from));
      EXPECT_TRUE(fs::exists(from.parent_path()));
    }
    ASSERT_FALSE(moved.reports.empty());
    std::uint64_t total = 0;
    for (const auto& file : kGame) total += file.content.size();
    for (const auto& report : moved.reports) {
      EXPECT_EQ(report.phase, Phase::moving);
      EXPECT_EQ(report.total, total);
    }
    EXPECT_EQ(moved.reports.back().done, total);
  }
}

TEST(MoveTest, RefusesWhatCannotMove) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& from, const fs::path& to)> arrange;
    std::string to_rel;  // the new folder, relative to the temporary folder
    std::string sentence;
  };
  const Case cases[] = {
      {"no installed game",
       [](const fs::path& from, const fs::path&) { fs::remove(installed_path(from)); }, "new",
       "There is no installed game in {from} to move."},
      {"an update was interrupted",
       [](const fs::path& from, const fs::path&) { write_file(marker_path(from), ""); }, "new",
       "Finish the update before moving the game."},
      {"the new folder holds something",
       [](const fs::path&, const fs::path& to) { write_file(to / "save.dat", "mine"); }, "new",
       "The game can only move to an empty folder."},
      {"the new place is a file", [](const fs::path&, const fs::path& to) { write_file(to, "x"); },
       "new", "The game can only move to an empty folder."},
      {"the same folder", {}, "game", "The game is already in that folder."},
      {"the same folder, written another way",
       {},
       "game/./",
       "The game is already in that folder."},
      {"a folder inside the game's",
       {},
       "game/sub/folder",
       "The game cannot move into a folder inside its own."},
      {"a folder that holds the game's",
       {},
       ".",
       "The game cannot move into a folder that holds its current one."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (MoveWay way : {MoveWay::any, MoveWay::copy}) {
      TempDir temp;
      const fs::path from = temp / "game";
      const fs::path to = temp / c.to_rel;
      install_by_hand(from, kGame, 1024, kSignature);
      if (c.arrange) c.arrange(from, to);
      const auto before_all = tree(temp.path());
      const Moved moved = move(from, to, way);
      ASSERT_FALSE(moved.status);
      std::string sentence = c.sentence;
      if (auto at = sentence.find("{from}"); at != std::string::npos) {
        sentence.replace(at, 6, from.string());
      }
      EXPECT_EQ(moved.status.error().to_string(), sentence);
      EXPECT_EQ(moved.recorded, 0);
      EXPECT_EQ(tree(temp.path()), before_all);
    }
  }
}

TEST(MoveTest, RefusesWhileAnUpdateHoldsTheGame) {
  TempDir temp;
  const fs::path from = temp / "game";
  install_by_hand(from, kGame, 1024);
  auto held = platform::FileLock::try_acquire(lock_path(from));
  ASSERT_TRUE(held && *held);
  for (MoveWay way : {MoveWay::any, MoveWay::copy}) {
    const Moved moved = move(from, temp / "new", way);
    ASSERT_FALSE(moved.status);
    EXPECT_EQ(moved.status.error().to_string(), "Finish the update before moving the game.");
    EXPECT_FALSE(fs::exists(temp / "new"));
  }
}

// A copy checks every byte it reads against the record: a damaged or missing file fails the move
// before the new place is recorded, with nothing left in the new folder.
TEST(MoveTest, AFileNotAsRecordedFailsTheCopy) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& from)> damage;
    std::string sentence;
  };
  const Case cases[] = {
      {"a changed byte",
       [](const fs::path& from) {
         std::string bytes = read_file(from / "data/levels/one.bin");
         bytes[4000] ^= 1;
         write_file(from / "data/levels/one.bin", bytes);
       },
       "data/levels/one.bin is not as the installed release has it; repair the game before "
       "moving it."},
      {"a shorter file", [](const fs::path& from) { write_file(from / "readme.txt", "hell"); },
       "readme.txt is not as the installed release has it; repair the game before moving it."},
      {"a missing file", [](const fs::path& from) { fs::remove(from / "readme.txt"); },
       "readme.txt is missing; repair the game before moving it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path from = temp / "game";
    const fs::path to = temp / "new/wren";
    install_by_hand(from, kGame, 1024, kSignature);
    c.damage(from);
    const auto before = tree(from);
    const Moved moved = move(from, to, MoveWay::copy);
    ASSERT_FALSE(moved.status);
    EXPECT_EQ(moved.status.error().to_string(), c.sentence);
    EXPECT_EQ(moved.recorded, 0);
    EXPECT_FALSE(fs::exists(temp / "new"));
    EXPECT_EQ(tree(from), before);
  }
}

// Links are never followed: one of the player's own stays behind with what it leads to untouched,
// and a game whose listed files lie behind one is not copied.
TEST(MoveTest, LinksAreNotFollowed) {
  if (!can_make_symlinks()) GTEST_SKIP() << "this user cannot make symbolic links";
  {
    TempDir temp;
    const fs::path from = temp / "game";
    const fs::path to = temp / "new";
    install_by_hand(from, kGame, 1024, kSignature);
    write_file(temp / "elsewhere/saves/slot1", "my save");
    fs::create_directory_symlink(temp / "elsewhere/saves", from / "saves");
    fs::create_symlink(temp / "elsewhere/saves/slot1", from / "data/slot-link");
    const Moved moved = move(from, to, MoveWay::copy);
    ASSERT_TRUE(moved.status) << moved.status.error().to_string();
    EXPECT_FALSE(fs::exists(fs::symlink_status(to / "saves")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(to / "data/slot-link")));
    EXPECT_TRUE(fs::is_symlink(from / "saves"));
    EXPECT_TRUE(fs::is_symlink(from / "data/slot-link"));
    EXPECT_EQ(read_file(temp / "elsewhere/saves/slot1"), "my save");
  }
  struct Case {
    const char* name;
    std::string link;  // a listed path made a link to a copy of itself elsewhere
    std::string sentence;
  };
  const Case cases[] = {
      {"a folder of the game behind a link", "data/levels",
       "The game's folder data/levels is a link to another place; move its files back into the "
       "game folder before moving the game."},
      {"a file of the game that is a link", "readme.txt",
       "The game's file readme.txt is a link to another place; repair the game before moving "
       "it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path from = temp / "game";
    install_by_hand(from, kGame, 1024, kSignature);
    fs::rename(from / c.link, temp / "outside");
    fs::create_symlink(temp / "outside", from / c.link);
    const auto before = tree(temp.path());
    const Moved moved = move(from, temp / "new", MoveWay::copy);
    ASSERT_FALSE(moved.status);
    EXPECT_EQ(moved.status.error().to_string(), c.sentence);
    EXPECT_EQ(tree(temp.path()), before);
  }
}

// A stop request during the copy, or a failing note of the new place, leaves the game where it was
// and nothing of it in the new folder (which stays when it was there before the move).
TEST(MoveTest, StopAndAFailedRecordUndoTheMove) {
  std::vector<ReleaseFile> big = kGame;
  for (int i = 0; i < 4; ++i) {
    big.push_back({"big/part" + std::to_string(i), random_bytes(6 << 20, 10 + i)});
  }
  struct Case {
    const char* name;
    MoveWay way;
    bool stop;
    bool target_exists;
    std::string error;
  };
  const Case cases[] = {
      {"stopped while copying", MoveWay::copy, true, false, "stopped"},
      {"stopped while copying into an empty folder", MoveWay::copy, true, true, "stopped"},
      {"the record fails after the copy", MoveWay::copy, false, false,
       "moving the game to {to}: recording the game's new folder: settings full"},
      {"the record fails after the rename", MoveWay::any, false, false,
       "moving the game to {to}: recording the game's new folder: settings full"},
      {"the record fails after the rename onto an empty folder", MoveWay::any, false, true,
       "moving the game to {to}: recording the game's new folder: settings full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path from = temp / "game";
    const fs::path to = temp / "new/place/wren";
    install_by_hand(from, big, 1 << 20, kSignature);
    if (c.target_exists) fs::create_directories(to);
    const auto before = tree(temp.path());
    std::stop_source stop;
    const Moved moved = move(
        from, to, c.way, [] { return Status(fail("settings full")); }, stop.get_token(),
        [&](const Progress& progress) {
          if (c.stop && progress.done > 0) stop.request_stop();
        });
    ASSERT_FALSE(moved.status);
    std::string error = c.error;
    if (auto at = error.find("{to}"); at != std::string::npos) {
      error.replace(at, 4, to.lexically_normal().string());
    }
    EXPECT_EQ(moved.status.error().to_string(), error);
    EXPECT_EQ(moved.status.error().kind() == Error::Kind::stopped, c.stop);
    EXPECT_EQ(moved.recorded, c.stop ? 0 : 1);
    EXPECT_EQ(tree(temp.path()), before);
  }
}

TEST(MoveTest, RefusesACopyThatDoesNotFit) {
  SmallFileSystem small(1 << 20);
  if (small.path().empty()) GTEST_SKIP() << small.why_not();
  TempDir temp;
  const fs::path from = temp / "game";
  std::vector<ReleaseFile> files = kGame;
  files.push_back({"big.bin", random_bytes(3 << 20, 9)});
  install_by_hand(from, files, 1 << 20);
  const auto before = tree(from);
  const Moved moved = move(from, small.path() / "wren", MoveWay::any);
  ASSERT_FALSE(moved.status);
  EXPECT_EQ(moved.status.error().kind(), Error::Kind::disk_space);
  const std::string text = moved.status.error().to_string();
  EXPECT_TRUE(text.starts_with("There is not enough room for the game on " +
                               (small.path() / "wren").string() + ": it needs "))
      << text;
  EXPECT_TRUE(text.ends_with(" MB free).")) << text;
  EXPECT_FALSE(fs::exists(small.path() / "wren"));
  EXPECT_EQ(tree(from), before);
}

// Settling decides by the new folder's record and tidies the other folder, again and again.
TEST(MoveTest, SettleFindsTheGameAndTidiesTheOtherFolder) {
  struct Case {
    const char* name;
    // Makes the state a move cut short leaves, given a complete game at `from`.
    std::function<void(const fs::path& from, const fs::path& to)> arrange;
    bool at_to;
  };
  const Case cases[] = {
      {"nothing copied yet", [](const fs::path&, const fs::path&) {}, false},
      {"the new folder made, empty",
       [](const fs::path&, const fs::path& to) { fs::create_directories(to); }, false},
      {"some files copied, no record",
       [](const fs::path& from, const fs::path& to) {
         fs::create_directories(to / "data/levels");
         fs::copy_file(from / "data/levels/one.bin", to / "data/levels/one.bin");
         write_file(to / "bin/game", "half");
         write_file(release_signature_path(to), kSignature);
         write_file(draft_path(installed_path(to)), "{\"version\":");
       },
       false},
      {"every file and the record copied",
       [](const fs::path& from, const fs::path& to) {
         fs::copy(from, to, fs::copy_options::recursive);
         fs::remove_all(to / "screenshots");
       },
       true},
      {"copied, and the old folder partly tidied",
       [](const fs::path& from, const fs::path& to) {
         fs::copy(from, to, fs::copy_options::recursive);
         fs::remove_all(to / "screenshots");
         fs::remove_all(engine_dir(from));
         fs::remove(from / "readme.txt");
       },
       true},
      {"renamed", [](const fs::path& from, const fs::path& to) { fs::rename(from, to); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path from = temp / "game";
    const fs::path to = temp / "new";
    const Manifest record = install_by_hand(from, kGame, 1024, kSignature);
    write_file(from / "screenshots/one.png", "picture");
    c.arrange(from, to);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      const Settled settled = settle_move(from, to);
      EXPECT_TRUE(settled.tidied) << settled.tidied.error().to_string();
      EXPECT_EQ(settled.game_dir, c.at_to ? to : from);
      const fs::path game = c.at_to ? to : from;
      const fs::path other = c.at_to ? from : to;
      std::map<std::string, std::string> game_tree = tree(game);
      for (const auto& file : kGame) EXPECT_EQ(game_tree[file.path], file.content) << file.path;
      EXPECT_EQ(read_installed(game), record);
      std::map<std::string, std::string> left = tree(other);
      if (c.at_to) {
        if (game_tree.contains("screenshots/one.png")) {
          EXPECT_TRUE(left.empty());  // a rename took the player's files along
        } else {
          EXPECT_EQ(left, (std::map<std::string, std::string>{{"screenshots/one.png", "picture"}}));
        }
      } else {
        EXPECT_TRUE(left.empty()) << left.begin()->first;
      }
    }
  }
}

}  // namespace
}  // namespace wrenpatch::testing
