// Power cuts and calls failing with EIO or ENOSPC at every position of a move of an installed game,
// by one rename and file by file (forced on one file system), with the file system flush and
// without it, into a missing folder and into an empty one; and power cuts at every position of the
// settling that follows a cut.
//
// This program's file layer records every call that writes, flushes, renames, creates or removes,
// and keeps what is durable (recording_disk.hpp). The caller's note of the new place is a small
// file written durably beside the two folders, as the launcher keeps it in its settings. After
// each cut the disk holds only what was flushed; then `settle_move` runs as the next start runs
// it, and there must be exactly one complete installation, in the folder it names: every listed
// file byte for byte, with its executable bit, the record and the signature; nothing of the game
// left in the other folder; every one of the player's own files still there. Where the note names
// the new folder, the game must be there. At every call, the order that this rests on must hold:
// the new record's name appears only over durable copies and a flushed signature, and the note and
// the first removal from the old folder come only after it is durable.
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "recording_disk.hpp"
#include "release.hpp"
#include "test_util.hpp"
#include "wrenpatch/game_layout.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/move.hpp"

namespace wrenpatch::testing {
namespace {

// The recorder keeps what is durable itself, so the real disk need not.
[[maybe_unused]] const bool kTempInMemory = [] {
  if (::access("/dev/shm", W_OK) != 0) return false;
  ::setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

const std::vector<ReleaseFile> kGame = {
    {"bin/game", random_bytes(300, 1), true},
    {"data/levels/one.bin", random_bytes(900, 2)},
    {"data/empty", ""},
    {"readme.txt", "hello"},
};
const std::string kSignature = "untrusted comment: a signature\nbytes\n";
// The player's own files in the game folder.
const std::map<std::string, std::string> kPlayers = {
    {"screenshots/one.png", "picture"},
    {"data/my-notes.txt", "notes"},
};

std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = entry.path().lexically_relative(root).generic_string();
    if (rel == ".wren/lock") continue;
    out[rel] = read_file(entry.path());
  }
  return out;
}

struct Row {
  const char* name;
  MoveWay way;
  bool syncfs;
  bool target_exists;
};

class MoveUnderFaults {
 public:
  explicit MoveUnderFaults(const Row& row) : row_(row) {
    const fs::path game = temp_ / "template";
    record_ = install_by_hand(game, kGame, 128, kSignature);
    for (const auto& [rel, bytes] : kPlayers) write_file(game / rel, bytes);
    work_ = fs::weakly_canonical(temp_.path()) / "work";
  }

  fs::path from() const { return work_ / "old/game"; }
  fs::path to() const { return work_ / "new/wren"; }
  fs::path note() const { return work_ / "location"; }

  // The folders as every run starts from them.
  void reset() {
    RecordingDisk::get().stop();
    fs::remove_all(work_);
    fs::create_directories(from().parent_path());
    fs::copy(temp_ / "template", from(), fs::copy_options::recursive);
    if (row_.target_exists) fs::create_directories(to());
    write_file(note(), "old");
  }

  void watch() {
    RecordingDisk& disk = RecordingDisk::get();
    disk.without_syncfs(!row_.syncfs);
    disk.watch({work_}, order_check());
  }

  Status run_move() {
    return move_game(
        from(), to(),
        [this]() -> Status {
          const std::string text = "new";
          if (auto kept =
                  platform::replace_durably(draft_path(note()), note(), text.data(), text.size());
              !kept) {
            return kept;
          }
          return platform::sync_dir(work_);
        },
        {}, {}, row_.way);
  }

  // What must hold before every call.
  RecordingDisk::Check order_check() const {
    const fs::path from_dir = from();
    const fs::path to_dir = to();
    const fs::path record = installed_path(to_dir);
    const fs::path note_path = note();
    return [=](const DiskCall& call) -> std::optional<std::string> {
      RecordingDisk& disk = RecordingDisk::get();
      const fs::path path = call.path.lexically_normal();
      const auto below = [](const fs::path& p, const fs::path& root) {
        const std::string rel = p.lexically_relative(root).generic_string();
        return !rel.empty() && !rel.starts_with("..");
      };
      if (call.op == DiskOp::rename && call.to.lexically_normal() == record) {
        for (const auto& file : kGame) {
          if (disk.durable_file(to_dir / file.path) != file.content) {
            return "the record appears before " + file.path + " is durable";
          }
        }
        // Its name may become durable with the record's, in one flush of their folder.
        if (disk.durable_bytes_of(release_signature_path(to_dir)) != kSignature) {
          return "the record appears before its signature's bytes are durable";
        }
      }
      const bool removes = call.op == DiskOp::remove || call.op == DiskOp::remove_tree;
      const bool noted = call.op == DiskOp::rename && call.to.lexically_normal() == note_path;
      if ((noted || (removes && below(path, from_dir))) && !disk.durable_file(record)) {
        return noted ? "the new place is noted before its record is durable"
                     : "the old folder loses something before the new record is durable";
      }
      return std::nullopt;
    };
  }

  // After a cut or a failure and the settling that follows: one complete game, in the folder the
  // settling names, and all of the player's files.
  void expect_one_game(const Settled& settled, const std::string& where, bool cut) {
    const bool at_to = settled.game_dir == to();
    ASSERT_TRUE(at_to || settled.game_dir == from()) << where << settled.game_dir;
    EXPECT_TRUE(settled.tidied) << where << settled.tidied.error().to_string();
    const fs::path game = settled.game_dir;
    const fs::path other = at_to ? from() : to();
    const auto in_game = files_below(game);
    for (const auto& file : kGame) {
      const auto it = in_game.find(file.path);
      ASSERT_TRUE(it != in_game.end()) << where << file.path << " is missing";
      EXPECT_EQ(it->second, file.content) << where << file.path;
      const bool exec =
          (fs::status(game / file.path).permissions() & fs::perms::owner_exec) != fs::perms::none;
      EXPECT_EQ(exec, file.exec) << where << file.path;
    }
    EXPECT_EQ(read_installed(game), record_) << where;
    EXPECT_EQ(in_game.at(".wren/release.minisig"), kSignature) << where;
    // What else there is: the player's files, and nothing of the engine but its record.
    for (const auto& [rel, bytes] : in_game) {
      if (record_.files.end() != std::ranges::find(record_.files, rel, &FileEntry::path)) continue;
      if (rel == ".wren/installed.json" || rel == ".wren/release.minisig") continue;
      EXPECT_TRUE(kPlayers.contains(rel) && kPlayers.at(rel) == bytes)
          << where << "left over in the game: " << rel;
    }
    const auto in_other = files_below(other);
    for (const auto& [rel, bytes] : in_other) {
      EXPECT_TRUE(kPlayers.contains(rel) && kPlayers.at(rel) == bytes)
          << where << "left over in " << other << ": " << rel;
    }
    for (const auto& [rel, bytes] : kPlayers) {
      const bool kept = (in_game.contains(rel) && in_game.at(rel) == bytes) ||
                        (in_other.contains(rel) && in_other.at(rel) == bytes);
      EXPECT_TRUE(kept) << where << "the player's " << rel << " is lost";
    }
    if (cut && read_file(note()) == "new") {
      EXPECT_TRUE(at_to) << where << "the new place is noted but the game is not there";
    }
  }

  void sweep() {
    // One thread: every run makes its calls in the same order.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    RecordingDisk& disk = RecordingDisk::get();
    reset();
    watch();
    Status clean = run_move();
    const std::size_t calls = disk.calls();
    disk.stop();
    ASSERT_TRUE(clean) << clean.error().to_string();
    for (const auto& violation : disk.violations()) ADD_FAILURE() << violation;
    expect_one_game(settle_move(from(), to()), "without a fault: ", false);
    EXPECT_EQ(read_file(note()), "new");

    std::vector<std::size_t> settle_starts;
    for (std::size_t position = 0; position <= calls; ++position) {
      const std::string where = std::string(row_.name) + ", power cut before call " +
                                std::to_string(position) + " of " + std::to_string(calls) + ": ";
      reset();
      watch();
      disk.cut_at(position);
      (void)run_move();
      const auto log = disk.log();
      for (const auto& violation : disk.violations()) ADD_FAILURE() << where << violation;
      disk.restore_durable();
      expect_one_game(settle_move(from(), to()), where, true);
      if (::testing::Test::HasFailure()) {
        for (const auto& call : log) std::cout << "  " << describe(call) << "\n";
        return;
      }
    }
    for (std::size_t position = 0; position < 2 * calls; ++position) {
      const int err = position < calls ? EIO : ENOSPC;
      const std::string where = std::string(row_.name) + ", call " +
                                std::to_string(position % calls) + " of " + std::to_string(calls) +
                                " fails with " + (err == EIO ? "EIO" : "ENOSPC") + ": ";
      reset();
      watch();
      disk.fail_at(position % calls, err);
      const Status moved = run_move();
      disk.stop();
      const Settled settled = settle_move(from(), to());
      expect_one_game(settled, where, false);
      if (moved) {
        EXPECT_EQ(settled.game_dir, to()) << where;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }

  // Cuts at every call of a settling that follows a cut at `first_cut` of the move, then another
  // settling: still one complete game.
  void sweep_settling(std::size_t first_cut) {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    RecordingDisk& disk = RecordingDisk::get();
    const auto cut_move = [&] {
      reset();
      watch();
      disk.cut_at(first_cut);
      (void)run_move();
      disk.restore_durable();
    };
    cut_move();
    watch();
    (void)settle_move(from(), to());
    const std::size_t calls = disk.calls();
    disk.stop();
    for (std::size_t position = 0; position <= calls; ++position) {
      const std::string where = std::string(row_.name) + ", move cut before call " +
                                std::to_string(first_cut) + ", settling cut before call " +
                                std::to_string(position) + " of " + std::to_string(calls) + ": ";
      cut_move();
      watch();
      disk.cut_at(position);
      (void)settle_move(from(), to());
      disk.restore_durable();
      expect_one_game(settle_move(from(), to()), where, true);
      if (::testing::Test::HasFailure()) return;
    }
  }

  std::size_t move_calls() {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    reset();
    watch();
    (void)run_move();
    const std::size_t calls = RecordingDisk::get().calls();
    RecordingDisk::get().stop();
    return calls;
  }

 private:
  Row row_;
  TempDir temp_;
  fs::path work_;
  Manifest record_;
};

const Row kRows[] = {
    {"one rename", MoveWay::any, true, false},
    {"one rename onto an empty folder, without syncfs", MoveWay::any, false, true},
    {"file by file", MoveWay::copy, true, false},
    {"file by file into an empty folder", MoveWay::copy, true, true},
    {"file by file, without syncfs", MoveWay::copy, false, false},
    {"file by file into an empty folder, without syncfs", MoveWay::copy, false, true},
};

TEST(MovePowerCutTest, EveryCallOfAMove) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    MoveUnderFaults(row).sweep();
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(MovePowerCutTest, EveryCallOfTheSettlingAfterACut) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    MoveUnderFaults faults(row);
    const std::size_t calls = faults.move_calls();
    // Cut early (the game at the old folder, part of it copied) and late (the game complete at the
    // new folder, the old one not yet tidied).
    for (std::size_t first_cut : {calls / 2, calls - 1}) {
      faults.sweep_settling(first_cut);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace wrenpatch::testing
