// Where an update's files go: the staging folder laid out with the files to rebuild, staged files
// moved onto their places in the game (clearing what the installed release left in the way), and
// obsolete files removed.
//
// The engine's own folders are never followed as links: `.wren` and `.wren/staging` are made real
// folders, and the staging folder repairs its own layout (anything of the wrong kind at a path the
// plan needs is removed first), so nothing staged can land outside the game folder and leftovers of
// another release's failed run cannot block this one.
#pragma once

#include <filesystem>
#include <span>
#include <stop_token>
#include <vector>

#include "download.hpp"
#include "release.hpp"
#include "wrenpatch/error.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/survey.hpp"

namespace wrenpatch::detail {

// Staged files at their final lengths, and every place each distinct chunk goes. A target refers
// to its staged file by the file's position in `staged`. The folders are made first, in order; the
// files are then created on all cores, since creating many small files is mostly the file system's
// own work. On a failure the one of the lowest plan position is returned.
//
// In a `fresh` staging folder (made by this run, so nothing of an earlier run waits there) only
// the empty files are created here: every other file is created by the download's first write to
// it, which spreads the cost of creating many files over the time the network takes anyway.
Result<NeededChunks> lay_out(const Manifest& manifest, const Plan& plan,
                             const std::filesystem::path& staging, bool fresh,
                             const std::stop_token& stop,
                             std::vector<std::filesystem::path>& staged);

// Staged files renamed onto their final paths in plan order (copied across where a final path lies
// on another file system, see `platform::move_replace`); their new paths are added to `moved`.
// Replaced files are freed on the `releaser`'s threads when one is given. In a `fresh` staging
// folder, staged folders whose place in the game is free move in whole. A stop request ends the
// moves between files with "stopped". After a failure or a stop the names of the files moved so
// far are made durable here (they stay moved); after success the caller flushes them together with
// the removals that follow.
Status move_into_place(const Manifest& manifest, const Plan& plan,
                       const std::filesystem::path& game_dir,
                       std::span<const std::filesystem::path> staged, StorageReleaser* releaser,
                       bool fresh, const std::stop_token& stop,
                       std::vector<std::filesystem::path>& moved);

// Obsolete files removed (failures ignored), and then the folders above them that this left with
// nothing in them (up to the game folder, real folders only); their paths are added to `changed`,
// for the caller to make the removals durable (`flush_to_disk` flushes a removed file's folder)
// before the record that no longer lists them is written. The files' storage is freed on the
// releaser's threads.
void remove_obsolete(const Plan& plan, const std::filesystem::path& game_dir,
                     StorageReleaser& releaser, std::vector<std::filesystem::path>& changed);

}  // namespace wrenpatch::detail
