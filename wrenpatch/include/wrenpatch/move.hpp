// Moving an installed game to another folder, and tidying up after a move that a crash or a power
// cut ended part-way.
//
// A move never leaves the player without a game: at every moment one of the two folders holds a
// complete installation, and which one is decided by one rule (`settle_move`): the new folder
// holds the game once it has an installed record, because the record is the last thing a move
// writes there, after every game file is durable. The caller keeps the pair of folders durably
// from before the move starts until it has settled, and runs `settle_move` with them at its next
// start when it finds them still kept.
//
// Only what the installed record lists (and the engine folder) is ever copied or removed: a
// player's own files in the old folder (screenshots, saves) stay where they are, and so does the
// old folder while it holds them. Links are never followed: a game whose listed files lie behind a
// link is not moved (see `move_game`), and links of the player's own stay in the old folder.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>

#include "wrenpatch/error.hpp"
#include "wrenpatch/progress.hpp"

namespace wrenpatch {

// How `move_game` may move the folder. `copy` always copies file by file, as between two disks,
// even where one rename would do (for tests of that way on one file system).
enum class MoveWay { any, copy };

// Moves the game installed at `from` (it has an installed record and no update is running or
// interrupted there) to `to`, which must be missing or an empty folder, neither inside `from` nor
// holding it. `record_location` is the caller's durable note that the game now lies at `to`; it
// is called once the game is complete at `to`, and a failure there undoes the move.
//
// No update may run meanwhile: the move holds the update lock of `from` (see `apply`) while it
// reads and copies, and refuses when an update holds it.
//
// On one file system the folder is renamed (the folders made for it and the rename made durable)
// before `record_location`; when that fails, the folder is renamed back. Across file systems every
// listed file is copied and hashed as it is read (a file that does not match the record fails the
// move, asking for a repair), flushed with its executable bit, then the engine's record of the
// release (its signature, then the installed record, last) is written and made durable; then
// `record_location`, and only then are the listed files, the engine folder and the folders this
// leaves empty removed from `from`. That removal is tidying: a failure there leaves the move done,
// with the rest for `settle_move`.
//
// Progress: "moving" reports of bytes copied out of the listed files' total, from several threads,
// at least every few megabytes. A stop request ends the copy between pieces with
// `Error::stopped()`. Any failure or stop before `record_location` returns removes from `to` what
// the move made there and leaves `from` as it was. Refusals are one sentence for the player;
// other failures name what was being done.
//
// Memory: one buffer of a few megabytes per copying thread, and the installed record.
Status move_game(const std::filesystem::path& from, const std::filesystem::path& to,
                 const std::function<Status()>& record_location, const ProgressFn& progress,
                 const std::stop_token& stop = {}, MoveWay way = MoveWay::any);

// After a move from `from` to `to` ended in any way (a crash or power cut at any moment, a failure,
// success): decides which folder holds the game and removes from the other one what the move left
// of the game there. The game is at `to` when `to` has a readable installed record; then the files
// that record lists, the engine folder and the folders this leaves empty (`from` itself included)
// are removed from `from`. Otherwise it is at `from`, and the files that `from`'s record lists, the
// engine folder and the emptied folders below `to` are removed from `to` (the folder `to` itself
// stays). The removals are made durable before it returns. Safe to run again and again, a run that
// a cut ended included.
struct Settled {
  std::filesystem::path game_dir;  // the folder that holds the game
  Status tidied;                   // a removal's failure: the next run finishes the tidying
};
Settled settle_move(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace wrenpatch
