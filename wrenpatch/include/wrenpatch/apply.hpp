// Applying an update: stage, download, verify, move into place, remove obsolete files, record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/patcher.hpp"
#include "wrenpatch/progress.hpp"
#include "wrenpatch/survey.hpp"

namespace wrenpatch {

// Brings the game folder to `manifest` as `plan` says. Blocks until done. Crash-safe: the marker
// `.wren/updating` exists (durably) before any game file changes and is removed only after the
// record is written; an interrupted run is resumed by the next survey and apply.
//
// One update at a time: `apply` holds an exclusive lock on `.wren/lock` for its whole run and
// fails at once with "another update of this game folder is already running" when another process
// holds it. The system drops the lock when a process ends, so a crash never leaves it held.
//
// Besides the staging folder, an interrupted update may leave `.wren/partial`: the first bytes of
// chunk objects whose transfer broke off (never more than a chunk's `packed` bytes), which the
// next run's download continues, asking only for the rest (a chunk completed from them is checked
// against its digest like any other). Both are removed when an update completes.
// Once it holds the lock, an update removes from `.wren/partial` whatever it will not continue:
// the kept bytes of chunks its plan does not need (another release's), files longer than their
// chunk's object, and anything else found there.
//
// Links: `.wren`, `.wren/staging` and `.wren/partial` are always real folders (a link there is
// removed, never followed), and so is everything inside the staging folder. Links elsewhere in the
// game folder are the player's choice (a large folder moved to another disk, say) and are followed
// like folders.
//
// Work is overlapped where the order allows: the new record is written beside the old one
// (`installed.json.new`) from the start and renamed onto it at the end; in a staging folder of the
// run's own, staged files are created by the download's first write to them, each is hashed as
// soon as its last chunk is written, and a staged folder whose place in the game is still free is
// moved in whole; replaced and removed files are held open across their rename or removal and
// closed on threads of their own, where the system frees their storage (see src/release.hpp).
// What is durable when, and in which order names change, stays as described above.
//
// Releases may restructure folders: a file or folder of the installed release that stands where
// the new release needs a folder or a file is removed first, as long as it holds nothing but files
// that the installed record lists and the new release does not. Anything else in the way (a
// player's saves in a folder that must become a file) is never deleted: the update fails naming
// the path, with every game file moved so far in place and the marker kept.
//
// Memory, besides the manifest and plan passed in: per file to rebuild one staged path; per
// distinct chunk to fetch about 200 bytes (its hash, map entry and target list) plus 16 bytes per
// place it goes; the local chunk index of the installed record (about 150 bytes per distinct
// installed chunk plus one path per installed file that holds a needed chunk); and the download's
// fixed budget of six workers, each holding at most one compressed body (64 MiB) and one unpacked
// chunk (`kMaxChunkSize`); and the new record's text until its draft is written.
// In all about
//   200 B x distinct chunks + 16 B x chunk places + 150 B x installed chunks
//   + path bytes of the files to rebuild + the record's size on disk + 6 x 128 MiB,
// which no declared size can push further: chunk sizes are capped when the manifest is read.
//
// A stop request (the Patcher's) ends the work at its next safe point with the error "stopped":
// laying out, the download (no chunk starts after it; transfers in flight and pauses between
// attempts end within about a second), the verification and the moves between files (and a copy
// across file systems between pieces). What it leaves is what a crash at that point leaves,
// the marker and staged files included, and the next update resumes from it.
//
// Links to other file systems: a final path behind a link to another disk cannot be renamed onto;
// its file is copied across beside it, flushed, and renamed there (`platform::move_replace`), and
// a new folder whose place is on another disk moves file by file.
//
// Progress: the download's "downloading" reports (packed bytes as they arrive, never going down,
// the first before any answer, the last equal to the plan's `download_total`), then "verifying"
// ones.
//
// `platform` names the store folder the manifest came from; the download looks for the pack index
// there, named by the digest of the manifest's compact form (`serialize_manifest`, the bytes that
// publish writes): `<base_url>/<platform>/releases/<digest>.packs.zst`, or in a store published
// before, `<base_url>/<platform>/packs.idx`; and does without it when there is none.
Status apply(const Patcher& patcher, const Manifest& manifest, const Plan& plan,
             const ProgressFn& progress, std::string_view platform = WRENPATCH_PLATFORM_NAME);

// The bytes that applying `plan` adds on the game folder's file system at the most, beyond what is
// there already: every file to rebuild at its full size, staged beside the file it replaces (the
// old one is freed only once the new one is in place), less what a staged copy left by an
// interrupted run already holds, plus the new installed record beside the old one. A plan that
// only records the release needs room for the record only where there is none yet (it replaces
// the old one in place). Otherwise the storage of the kept bytes of chunk objects that the update
// removes before it writes anything (another release's, or longer than their chunk's object: see
// `apply`) is subtracted, down to 0; kept bytes that it continues are on the disk already and
// count neither way. Each file counts whole blocks of the file system. Not counted: folders, and
// the first bytes of chunk objects kept when a transfer breaks off during the run (kept only where
// there is room; a chunk's are dropped before it is written).
//
// `apply` and `update` compare this with the room this user has on that file system before they
// write or download anything, and fail with the kind `Error::Kind::disk_space` and the text
// "not enough disk space: the update needs X MB more on <game folder> (Y MB free)" when it does
// not fit (MB: 1,048,576 bytes, as the launcher's page counts them; X rounded up, Y down). When
// the room cannot be read, the update goes ahead.
std::uint64_t disk_needed(const std::filesystem::path& game_dir, const Manifest& manifest,
                          const Plan& plan);

// Why `update` failed. `manifest` is true when the manifest could not be fetched or read, in which
// case nothing in the game folder was touched.
struct UpdateError {
  Error error;
  bool manifest = false;
  // The version of the release that was being installed; empty when `manifest` is true.
  std::string release = {};
};

// Installs, updates or repairs the game folder: `fetch_manifest`, `survey` and `apply` in one, with
// the work that does not need the manifest done while it arrives (the installed record is read
// once, for the survey and the update, and the pack index of the manifest's bytes is fetched while
// the survey runs; a fetch that the plan turns out not to need is abandoned). Returns the version now installed. With the
// patcher's content key the manifest is verified (release_signature.hpp) and its signature kept
// as the installed release's, durably before the record; `apply` alone, given no signature,
// leaves the kept one as it is. With `rebuilt`, an update that succeeds sets it to the number of
// files it wrote anew (the plan's `rebuild`: for a repair, the files it restored).
std::expected<std::string, UpdateError> update(const Patcher& patcher, std::string_view platform,
                                               bool repair, const ProgressFn& progress,
                                               std::size_t* rebuilt = nullptr);

}  // namespace wrenpatch
