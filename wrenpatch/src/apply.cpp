// Applying an update: every file to rebuild is assembled in `.wren/staging`, filled with chunks,
// verified, and only then renamed into place; the marker `.wren/updating` spans the whole window
// in which game files may be in any state.
//
// Durability: the marker is flushed to the disk before any game file changes, and every moved file
// (data and folder entry) and every removal is flushed before the record is written and the marker
// removed, so a power cut never leaves a record that vouches for files the disk does not hold, nor
// one that has forgotten files still on it.
//
// The engine's own folders are never followed as links: `.wren` and `.wren/staging` are made real
// folders, and the staging folder repairs its own layout (anything of the wrong kind at a path the
// plan needs is removed first), so nothing staged can land outside the game folder and leftovers of
// another release's failed run cannot block this one.
#include "wrenpatch/apply.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "download_internal.hpp"
#include "parallel.hpp"
#include "platform/file.hpp"
#include "release.hpp"
#include "release_signature_internal.hpp"
#include "store_layout.hpp"
#include "survey_internal.hpp"

namespace wrenpatch {

namespace {

namespace fs = std::filesystem;

std::unexpected<Error> failed(Error error) { return std::unexpected(std::move(error)); }

std::unexpected<Error> stopped() { return fail(std::string(kStopped)); }

// Flushes a file's data to the disk.
Status sync_file(const fs::path& path) {
  auto file = platform::File::open_write(path);
  if (!file) return failed(std::move(file.error()));
  return file->sync();
}

// Where the new record is drafted (see RecordDraft).
fs::path draft_path(const fs::path& game_dir) {
  return engine_dir(game_dir) / "installed.json.new";
}

// After the record, which is durable by now: the staging folder, the download's kept bytes and the
// marker removed (failures are ignored: the marker then makes the next survey a full check).
void clean_up(const fs::path& game_dir) {
  (void)platform::remove_tree(staging_dir(game_dir));
  (void)platform::remove_tree(partial_dir(game_dir));
  if (platform::remove_file(marker_path(game_dir))) (void)platform::sync_dir(engine_dir(game_dir));
}

// Step 10: record the release (`text`, the manifest serialized) in place, then clean up.
Status record_and_clean_up(const fs::path& game_dir, std::string_view text) {
  if (auto written = write_installed_text(game_dir, text); !written) return written;
  // The record, bytes and name (a first record is a new entry of the engine folder), must be on
  // the disk before the marker disappears from it; when it cannot be flushed, the marker stays.
  if (auto synced = sync_file(installed_path(game_dir)); !synced) return synced;
  if (auto synced = platform::sync_dir(engine_dir(game_dir)); !synced) return synced;
  // A draft that an interrupted run left behind (see RecordDraft) is of no use any more.
  if (platform::exists(draft_path(game_dir))) (void)platform::remove_file(draft_path(game_dir));
  clean_up(game_dir);
  return {};
}

// The new record, written beside the old one on a thread of its own while the update runs, and
// flushed with the staged files, so that recording the release at the end is one rename instead of
// writing a text that is tens of megabytes for a large game. Whenever the draft cannot be had, the
// record is written in place at the end as before. A draft that is never used is removed.
class RecordDraft {
 public:
  RecordDraft(const fs::path& game_dir, const Manifest& manifest)
      : game_dir_(game_dir), manifest_(manifest), draft_(draft_path(game_dir)) {
    try {
      pending_ = std::async(std::launch::async, [this] { return write_draft(); });
      drafting_ = true;
    } catch (const std::system_error&) {
    }
  }
  RecordDraft(const RecordDraft&) = delete;
  RecordDraft& operator=(const RecordDraft&) = delete;
  ~RecordDraft() {
    if (pending_.valid()) pending_.wait();
    if (!used_) (void)platform::remove_file(draft_);
  }

  // Waits for the draft. Its path, which the caller flushes with the staged files, once it is
  // written; nothing when the record will be written in place.
  std::optional<fs::path> written() {
    if (pending_.valid()) text_ = pending_.get();
    if (!drafting_ || text_) return std::nullopt;
    flushed_by_caller_ = true;
    return draft_;
  }

  // Step 10: the draft renamed onto the record and the new name made durable, or the record
  // written in place; then the clean-up.
  Status record_and_clean_up() {
    if (pending_.valid()) text_ = pending_.get();
    // The draft's bytes must be on the disk before its name replaces the record.
    const bool durable = flushed_by_caller_ || (drafting_ && !text_ && sync_file(draft_));
    if (drafting_ && !text_ && durable &&
        platform::rename_replace(draft_, installed_path(game_dir_))) {
      used_ = true;
      // The record must be on the disk before the marker disappears from it; when its new name
      // cannot be flushed, the marker stays.
      if (auto synced = platform::sync_dir(engine_dir(game_dir_)); !synced) return synced;
      clean_up(game_dir_);
      return {};
    }
    if (!text_) text_ = serialize_manifest(manifest_);
    return wrenpatch::record_and_clean_up(game_dir_, *text_);
  }

 private:
  // Runs on the thread: nothing once the draft is written, else the text to write in place.
  std::optional<std::string> write_draft() {
    std::string text = serialize_manifest(manifest_);
    auto file = platform::File::create_truncate(draft_);
    if (!file || !file->write_all(text.data(), text.size()) || !file->close()) return text;
    return std::nullopt;
  }

  const fs::path& game_dir_;
  const Manifest& manifest_;
  const fs::path draft_;
  bool drafting_ = false;           // the thread was started
  bool flushed_by_caller_ = false;  // `written` handed the draft out for flushing
  // The text to write in place, when the draft could not be written.
  std::optional<std::string> text_;
  bool used_ = false;
  // Declared last: a draft still being written when the update stops early is waited for here.
  std::future<std::optional<std::string>> pending_;
};

// Creates the empty marker and makes its existence durable before anything else changes.
Status write_marker(const fs::path& game_dir) {
  const fs::path marker = marker_path(game_dir);
  {
    auto file = platform::File::create_truncate(marker);
    if (!file) return failed(std::move(file.error()));
    if (auto synced = file->sync(); !synced) return synced;
  }
  if (auto synced = platform::sync_dir(engine_dir(game_dir)); !synced) return synced;
  return platform::sync_dir(game_dir);
}

// Makes `path` a real folder: a link (never followed) or a file there is removed first.
Status make_real_dir(const fs::path& path) {
  const platform::Kind kind = platform::kind_of(path);
  if (kind != platform::Kind::none && kind != platform::Kind::folder) {
    if (auto removed = platform::remove_file(path); !removed) return removed;
  }
  return platform::create_dirs(path);
}

// Creates the folders of the staging area one level at a time, each a real folder, remembering
// the ones already made so that many files in one folder cost one check.
class StagingFolders {
 public:
  explicit StagingFolders(fs::path root) : root_(std::move(root)) {}

  // Every folder from the staging root down to `dir` (which lies below it).
  Status make(const fs::path& dir) {
    if (dir == root_ || ready_.contains(dir.native())) return {};
    if (auto parent = make(dir.parent_path()); !parent) return parent;
    if (auto made = make_real_dir(dir); !made) return made;
    ready_.insert(dir.native());
    return {};
  }

 private:
  fs::path root_;
  std::unordered_set<fs::path::string_type> ready_;
};

// Opens a staged file for writing without truncating it. A folder or a link left at its path by
// an earlier run is removed and the open tried once more.
Result<platform::File> open_staged(const fs::path& staged) {
  auto file = platform::File::open_create(staged);
  if (file) return file;
  switch (platform::kind_of(staged)) {
    case platform::Kind::folder:
      if (auto removed = platform::remove_tree(staged); !removed) return failed(removed.error());
      break;
    case platform::Kind::link:
    case platform::Kind::other:
      if (auto removed = platform::remove_file(staged); !removed) return failed(removed.error());
      break;
    default:
      return file;
  }
  return platform::File::open_create(staged);
}

// Step 4: staged files at their final lengths, and every place each distinct chunk goes. A
// target refers to its staged file by the file's position in `staged`. The folders are made first,
// in order; the files are then created on all cores, since creating many small files is mostly the
// file system's own work. On a failure the one of the lowest plan position is returned.
//
// In a `fresh` staging folder (made by this run, so nothing of an earlier run waits there) only
// the empty files are created here: every other file is created by the download's first write to
// it, which spreads the cost of creating many files over the time the network takes anyway.
Result<NeededChunks> lay_out(const Manifest& manifest, const Plan& plan, const fs::path& staging,
                             bool fresh, const std::stop_token& stop,
                             std::vector<fs::path>& staged) {
  NeededChunks needed;
  StagingFolders folders(staging);
  staged.reserve(plan.rebuild.size());
  for (std::size_t index : plan.rebuild) {
    const FileEntry& entry = manifest.files[index];
    const auto position = static_cast<std::uint32_t>(staged.size());
    const fs::path& path = staged.emplace_back(game_path(staging, entry.path));
    if (auto made = folders.make(path.parent_path()); !made) return failed(std::move(made.error()));
    std::uint64_t offset = 0;
    for (const Chunk& chunk : entry.chunks) {
      auto [it, added] = needed.try_emplace(chunk.hash);
      if (added) it->second.size = chunk.size;
      // The last occurrence's `packed`, as the survey's `download_total` takes it: where a
      // manifest gives one hash different sizes, the download then counts to the same total.
      it->second.packed = chunk.packed;
      it->second.targets.push_back({position, offset});
      offset += chunk.size;
    }
  }

  std::vector<std::optional<Error>> errors(staged.size());
  std::vector<std::size_t> order(staged.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  detail::for_each_in_order(order, [&](std::size_t i) {
    const std::uint64_t size = manifest.files[plan.rebuild[i]].size;
    if (fresh && size > 0) return true;
    if (stop.stop_requested()) return false;
    Status made = [&]() -> Status {
      auto file = open_staged(staged[i]);
      if (!file) return failed(std::move(file.error()));
      if (auto sized = file->set_length(size); !sized) return sized;
      return file->close();
    }();
    if (made) return true;
    errors[i] = std::move(made.error());
    return false;
  });
  for (auto& error : errors) {
    if (error) return failed(std::move(*error));
  }
  if (stop.stop_requested()) return stopped();
  return needed;
}

// The pack index, fetched on a thread of its own from the start, so that its round trips and
// transfer overlap other work instead of following it. Without a thread (or when not started) it
// is fetched when the download asks. `stop` abandons a fetch that turned out to be unneeded.
class PackIndexPrefetch {
 public:
  PackIndexPrefetch(const Patcher& patcher, std::string url, bool start)
      : patcher_(patcher), url_(std::move(url)) {
    if (!start) return;
    try {
      pending_ = std::async(std::launch::async,
                            [this] { return detail::fetch_pack_index(patcher_, url_, &stop_); });
    } catch (const std::system_error&) {
    }
  }
  PackIndexPrefetch(const PackIndexPrefetch&) = delete;
  PackIndexPrefetch& operator=(const PackIndexPrefetch&) = delete;
  ~PackIndexPrefetch() { stop(); }

  void stop() { stop_.store(true, std::memory_order_relaxed); }

  std::optional<detail::PackIndex> get() {
    if (pending_.valid()) return pending_.get();
    return detail::fetch_pack_index(patcher_, url_);
  }

 private:
  const Patcher& patcher_;
  std::string url_;
  std::atomic<bool> stop_{false};
  // Declared last: a fetch still running when the update stops early is told to stop and waited
  // for here, while the fields it uses still exist.
  std::future<std::optional<detail::PackIndex>> pending_;
};

std::string pack_index_url(const Patcher& patcher, std::string_view platform) {
  return patcher.base_url() + "/" + store_layout::pack_index(platform);
}

// Step 7: every staged file hashed in parallel, biggest first, except those `checked` already
// (found right as their last chunk was written). No file is started after the first failure; the
// failure of the lowest plan position is returned.
Status verify(const Manifest& manifest, const Plan& plan, std::span<const fs::path> staged,
              std::span<const char> checked, const std::stop_token& stop,
              const ProgressFn& progress) {
  const std::size_t count = plan.rebuild.size();
  const std::uint64_t total = total_size(manifest, plan.rebuild);
  std::uint64_t already = 0;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < count; ++i) {
    if (checked[i]) {
      already += manifest.files[plan.rebuild[i]].size;
    } else {
      order.push_back(i);
    }
  }
  if (progress && already > 0) progress({Phase::verifying, already, total});
  std::atomic<std::uint64_t> done{already};
  std::vector<std::optional<Error>> errors(count);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return manifest.files[plan.rebuild[a]].size > manifest.files[plan.rebuild[b]].size;
  });

  // Set when a stop request leaves a file unverified; a stop that comes after the last file is
  // left to the moves.
  std::atomic<bool> cut_short{false};
  detail::for_each_in_order(order, [&](std::size_t i) {
    if (stop.stop_requested()) {
      cut_short.store(true, std::memory_order_relaxed);
      return false;
    }
    const FileEntry& entry = manifest.files[plan.rebuild[i]];
    auto digest = detail::hash_file(staged[i], stop);
    if (!digest && stop.stop_requested()) {
      cut_short.store(true, std::memory_order_relaxed);
      return false;
    }
    if (!digest) {
      errors[i] = std::move(digest.error());
      return false;
    }
    if (*digest != entry.hash) {
      errors[i] = Error(entry.path + " came out wrong after the update");
      return false;
    }
    std::uint64_t now = done.fetch_add(entry.size) + entry.size;
    if (progress) progress({Phase::verifying, now, total});
    return true;
  });

  if (cut_short.load(std::memory_order_relaxed)) return stopped();
  for (auto& error : errors) {
    if (error) return failed(std::move(*error));
  }
  return {};
}

// A release may turn a file into a folder or a folder into a file. What stands in the way of a
// new file is cleared only when it is made of files the installed release lists and the new one
// does not (the plan's obsolete files) and of folders: anything else, such as a player's saves in
// a folder that now needs to be a file, is never deleted, and the update stops with the path.
class Obstacles {
 public:
  Obstacles(const fs::path& game_dir, const Plan& plan) : game_dir_(game_dir), plan_(plan) {}

  // A folder above `rel` could not be made: clears a listed file (or link) standing where one of
  // them belongs. False when nothing there is in the way.
  Result<bool> clear_above(std::string_view rel) {
    for (std::size_t cut = rel.find_first_of("/\\"); cut != std::string_view::npos;
         cut = rel.find_first_of("/\\", cut + 1)) {
      const std::string_view folder = rel.substr(0, cut);
      const fs::path path = game_path(game_dir_, folder);
      // Links to folders are the player's choice and lead on like folders.
      switch (platform::kind_of(path, /*follow=*/true)) {
        case platform::Kind::none:
          return false;
        case platform::Kind::folder:
          continue;
        default:
          break;
      }
      if (!obsolete(folder)) {
        return fail("cannot place \"" + std::string(rel) + "\": \"" + std::string(folder) +
                    "\" is in the way and is not a file of the installed game; move it out of "
                    "the game folder and try again");
      }
      if (auto removed = platform::remove_file(path); !removed) return failed(removed.error());
      return true;
    }
    return false;
  }

  // The rename onto `rel` failed: when a folder stands there, clears it if it holds only listed
  // files. False when no folder is in the way.
  Result<bool> clear_at(std::string_view rel) {
    const fs::path path = game_path(game_dir_, rel);
    if (platform::kind_of(path) != platform::Kind::folder) return false;
    auto inside = platform::list_non_folders(path);
    if (!inside) return failed(std::move(inside.error()));
    for (const std::string& name : *inside) {
      const std::string full = std::string(rel) + "/" + name;
      if (!obsolete(full)) {
        return fail("cannot place \"" + std::string(rel) + "\": the folder there holds \"" + full +
                    "\", which is not a file of the installed game; move it out of the game "
                    "folder and try again");
      }
    }
    if (auto removed = platform::remove_tree(path); !removed) return failed(removed.error());
    return true;
  }

 private:
  bool obsolete(std::string_view rel) {
    if (!index_) {
      index_.emplace();
      for (const std::string& path : plan_.obsolete) index_->insert(path);
    }
    return index_->contains(rel);
  }

  const fs::path& game_dir_;
  const Plan& plan_;
  std::optional<std::unordered_set<std::string_view>> index_;
};

// In a staging folder of this run's own, a staged folder holds nothing but files of the plan. Where
// the game has nothing yet at such a folder's place, the whole folder is renamed into the game at
// once instead of file by file (a fresh install of many files moves a handful of folders). The
// executable bits of the plan's files are set first. Returns for each file of the plan whether it
// moved that way; the final paths of those files are added to `moved`. A folder whose rename fails
// is left to the moves of single files.
Result<std::vector<char>> move_new_folders(const Manifest& manifest, const Plan& plan,
                                           const fs::path& game_dir,
                                           std::span<const fs::path> staged,
                                           const std::stop_token& stop,
                                           std::vector<fs::path>& moved) {
  const fs::path staging = staging_dir(game_dir);
  std::vector<char> done(plan.rebuild.size(), 0);
  std::unordered_set<std::string_view> present;        // folders the game has
  std::unordered_map<std::string_view, bool> renamed;  // folders tried: moved whole or not
  for (std::size_t i = 0; i < plan.rebuild.size(); ++i) {
    if (!manifest.files[plan.rebuild[i]].exec) continue;
    if (auto marked = platform::set_executable(staged[i]); !marked) return failed(marked.error());
  }
  for (std::size_t i = 0; i < plan.rebuild.size(); ++i) {
    // The files left are for the moves of single files, which end on the request.
    if (stop.stop_requested()) break;
    const FileEntry& entry = manifest.files[plan.rebuild[i]];
    const std::string_view rel = entry.path;
    for (std::size_t cut = rel.find_first_of("/\\"); cut != std::string_view::npos;
         cut = rel.find_first_of("/\\", cut + 1)) {
      const std::string_view folder = rel.substr(0, cut);
      if (const auto it = renamed.find(folder); it != renamed.end()) {
        done[i] = it->second;
        break;
      }
      if (present.contains(folder)) continue;
      const fs::path target = game_path(game_dir, folder);
      if (platform::kind_of(target) != platform::Kind::none) {
        present.insert(folder);
        continue;
      }
      // Fails, among other reasons, where the folder's place is on another file system (behind a
      // link to another disk): its files then move one by one, each copied across.
      const bool whole = platform::rename_replace(game_path(staging, folder), target).has_value();
      renamed.emplace(folder, whole);
      done[i] = whole;
      break;
    }
    if (done[i]) moved.push_back(game_path(game_dir, entry.path));
  }
  return done;
}

// Step 8: staged files renamed onto their final paths in plan order (copied across where a final
// path lies on another file system, see `platform::move_replace`); their new paths are added to
// `moved`. A stop request ends the moves between files with "stopped". After a failure or a stop
// the names of the files moved so far are made durable here (they stay moved); after success the
// caller flushes them together with the removals that follow.
Status move_into_place(const Manifest& manifest, const Plan& plan, const fs::path& game_dir,
                       std::span<const fs::path> staged, detail::StorageReleaser* releaser,
                       bool fresh, const std::stop_token& stop, std::vector<fs::path>& moved) {
  std::vector<char> done;
  if (fresh) {
    auto folders = move_new_folders(manifest, plan, game_dir, staged, stop, moved);
    if (!folders) return failed(std::move(folders.error()));
    done = std::move(*folders);
  }
  Obstacles obstacles(game_dir, plan);
  // Folders made (or found) for earlier files: no release places a file where a folder of another
  // of its files goes, so they stay folders while the files move.
  std::unordered_set<fs::path::string_type> folders;
  Status result;
  for (std::size_t i = 0; i < plan.rebuild.size(); ++i) {
    if (!done.empty() && done[i]) continue;
    if (stop.stop_requested()) {
      result = stopped();
      break;
    }
    const FileEntry& entry = manifest.files[plan.rebuild[i]];
    fs::path final_path = game_path(game_dir, entry.path);
    fs::path parent = final_path.parent_path();
    Status made;
    if (!folders.contains(parent.native())) made = platform::create_dirs(parent);
    if (!made) {
      auto cleared = obstacles.clear_above(entry.path);
      if (!cleared) {
        result = failed(std::move(cleared.error()));
        break;
      }
      if (*cleared) made = platform::create_dirs(final_path.parent_path());
    }
    if (!made) {
      result = std::move(made);
      break;
    }
    folders.insert(parent.native());
    if (entry.exec) {
      if (auto marked = platform::set_executable(staged[i]); !marked) {
        result = std::move(marked);
        break;
      }
    }
    // The old file is freed on the releaser's threads (see release.hpp), not in the rename.
    platform::Hold old = releaser ? platform::Hold::of(final_path) : platform::Hold();
    auto renamed = platform::move_replace(staged[i], final_path, stop);
    if (!renamed && stop.stop_requested()) {
      result = stopped();
      break;
    }
    if (!renamed) {
      auto cleared = obstacles.clear_at(entry.path);
      if (!cleared) {
        result = failed(std::move(cleared.error()));
        break;
      }
      if (*cleared) renamed = platform::move_replace(staged[i], final_path, stop);
    }
    if (!renamed) {
      result = failed(std::move(renamed.error())
                          .context("replacing " + entry.path + " (is the game still open?)"));
      break;
    }
    if (releaser) releaser->release(std::move(old));
    moved.push_back(std::move(final_path));
  }
  if (!result) (void)platform::flush_to_disk(moved);
  return result;
}

// Step 9: obsolete files removed (failures ignored); their paths are added to `changed`, for the
// caller to make the removals durable (`flush_to_disk` flushes a removed file's folder) before the
// record that no longer lists them is written. Their storage is freed on the releaser's threads.
void remove_obsolete(const Plan& plan, const fs::path& game_dir, detail::StorageReleaser& releaser,
                     std::vector<fs::path>& changed) {
  for (const auto& rel : plan.obsolete) {
    fs::path path = game_path(game_dir, rel);
    platform::Hold old = platform::Hold::of(path);
    if (platform::remove_file(path)) {
      releaser.release(std::move(old));
      changed.push_back(std::move(path));
    }
  }
}

// `bytes` in whole blocks of `block` bytes (as they are when `block` is 0 or 1).
std::uint64_t in_blocks(std::uint64_t bytes, std::uint64_t block) {
  if (block <= 1) return bytes;
  return (bytes / block + (bytes % block != 0)) * block;
}

// At least the length of the installed record's text for `manifest` when nothing in it needs
// escaping: every number counted at its longest and every file with an `exec` flag.
std::uint64_t record_size_bound(const Manifest& manifest) {
  std::uint64_t size =
      64 + manifest.version.size() + manifest.platform.size() + manifest.launch.size();
  for (const FileEntry& file : manifest.files) {
    size += 80 + file.path.size() + file.hash.size();
    for (const Chunk& chunk : file.chunks) size += 50 + chunk.hash.size();
  }
  return size;
}

// See `disk_needed`; `block` is the file system's unit of storage.
std::uint64_t disk_needed_in_blocks(const fs::path& game_dir, const Manifest& manifest,
                                    const Plan& plan, std::uint64_t block) {
  const std::uint64_t record = in_blocks(record_size_bound(manifest), block);
  if (plan.rebuild.empty() && plan.obsolete.empty()) {
    // Only the record is written, in place of the old one, whose storage it takes over: with the
    // same files and chunks (what an empty plan means) it is as long, give or take the version.
    return platform::kind_of(installed_path(game_dir)) == platform::Kind::file ? 0 : record;
  }
  // The record's draft lies beside the old record until the end.
  std::uint64_t needed = record;
  const fs::path staging = staging_dir(game_dir);
  // Only a staging folder left by an earlier run can hold bytes of the files to rebuild.
  const bool resumed = platform::kind_of(staging) == platform::Kind::folder;
  for (std::size_t index : plan.rebuild) {
    const FileEntry& entry = manifest.files[index];
    std::uint64_t bytes = in_blocks(entry.size, block);
    if (resumed && bytes > 0) {
      const fs::path staged = game_path(staging, entry.path);
      if (platform::kind_of(staged) == platform::Kind::file) {
        if (auto held = platform::allocated_size(staged)) {
          bytes -= std::min(bytes, in_blocks(*held, block));
        }
      }
    }
    // Sizes a manifest declares may add up past what 64 bits hold: such an update never fits.
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    needed = bytes > kMost - needed ? kMost : needed + bytes;
  }
  return needed;
}

// A byte count in megabytes of 1,048,576 bytes, as the launcher's page writes them: one decimal
// below 10, whole numbers with thousands separators from there. `up` rounds up (a shortfall of a
// few bytes never reads "0.0 MB"), else down (free room is never overstated).
std::string megabytes(std::uint64_t bytes, bool up) {
  constexpr std::uint64_t kMiB = 1048576;
  const auto divide = [up](std::uint64_t value, std::uint64_t by) {
    return value / by + (up && value % by != 0);
  };
  // Tenths of a megabyte, rounded once, without overflow for any count a disk can hold.
  const std::uint64_t tenths = bytes / kMiB * 10 + divide(bytes % kMiB * 10, kMiB);
  if (tenths < 100) return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
  std::string digits = std::to_string(divide(bytes, kMiB));
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits + " MB";
}

// Ends the update before anything is written or downloaded when it cannot fit on the game
// folder's file system. Room that cannot be read lets it go ahead.
Status check_disk_space(const fs::path& game_dir, const Manifest& manifest, const Plan& plan) {
  auto space = platform::disk_space(game_dir);
  if (!space) return {};
  const std::uint64_t needed = disk_needed_in_blocks(game_dir, manifest, plan, space->block);
  if (needed <= space->available) return {};
  const std::u8string folder = game_dir.u8string();
  return std::unexpected(Error("not enough disk space: the update needs " +
                                   megabytes(needed - space->available, /*up=*/true) + " more on " +
                                   std::string(folder.begin(), folder.end()) + " (" +
                                   megabytes(space->available, /*up=*/false) + " free)",
                               Error::Kind::disk_space));
}

// The engine folder as a real folder, and the lock that keeps a second update of this game
// folder from running at the same time.
Result<platform::FileLock> lock_engine_dir(const fs::path& game_dir) {
  if (auto made = make_real_dir(engine_dir(game_dir)); !made) return failed(made.error());
  auto lock = platform::FileLock::try_acquire(lock_path(game_dir));
  if (!lock) return failed(std::move(lock.error()));
  if (!*lock) return fail("another update of this game folder is already running");
  return std::move(**lock);
}

// Everything after the survey, with the installed record as read before it (nothing when there
// was none) and the pack index from `pack_index`. `signature`, when not empty, is the verified
// signature of `manifest`: it is kept as the installed release's before anything else changes, so
// it is never older than the record (a cut before the record leaves the marker, and the next
// update finishes this release).
Status apply_with(const Patcher& patcher, const Manifest& manifest, const Plan& plan,
                  const ProgressFn& progress, std::optional<Manifest> installed,
                  PackIndexPrefetch& pack_index, std::string_view signature = {}) {
  const fs::path& game_dir = patcher.game_dir();
  auto lock = lock_engine_dir(game_dir);
  if (!lock) return failed(std::move(lock.error()));
  if (!signature.empty()) {
    if (auto kept = detail::keep_release_signature(game_dir, signature); !kept) return kept;
  }
  // Files that are current but lost their executable bit get it back in place. Nothing else
  // changes for them, so no marker is needed: until the record is written again, the next survey
  // finds any that are still missing.
  for (std::size_t index : plan.make_executable) {
    if (auto marked = platform::set_executable(game_path(game_dir, manifest.files[index].path));
        !marked) {
      return failed(std::move(marked.error())
                        .context("making " + manifest.files[index].path + " executable"));
    }
  }
  if (plan.rebuild.empty() && plan.obsolete.empty()) {
    return record_and_clean_up(game_dir, serialize_manifest(manifest));
  }

  RecordDraft record(game_dir, manifest);

  const fs::path staging = staging_dir(game_dir);
  // Without a staging folder no earlier run left anything to resume.
  const bool fresh = platform::kind_of(staging) == platform::Kind::none;
  if (auto made = make_real_dir(staging); !made) return made;
  if (auto marked = write_marker(game_dir); !marked) return marked;

  const std::stop_token& stop = patcher.stop();
  std::vector<fs::path> staged;
  auto needed = lay_out(manifest, plan, staging, fresh, stop, staged);
  if (!needed) return failed(std::move(needed.error()));

  // Files are replaced only where a release was installed before.
  const bool installed_before = installed.has_value();
  // Only the installed files that hold a chunk this update needs: an update of a few files
  // queries the size of only the installed files that can give it bytes.
  // Files the survey found damaged give only the chunks they still hold, so that what is fetched
  // is what the plan counted.
  LocalChunkIndex local = build_local_chunk_index(
      game_dir, installed, [&](const std::string& hash) { return needed->contains(hash); },
      plan.damaged);
  installed.reset();

  // Each staged file is hashed as soon as its last chunk is written, on the worker that wrote it,
  // while the network is still busy; the verification afterwards hashes only the rest (and again
  // any file found wrong here, to report it in the usual way).
  std::vector<char> checked(staged.size(), 0);
  const detail::FileWritten check_written = [&](std::uint32_t i) {
    auto digest = detail::hash_file(staged[i], stop);
    checked[i] = digest && *digest == manifest.files[plan.rebuild[i]].hash;
  };
  if (auto downloaded = detail::download_chunks_with(
          patcher, staged, *needed, local, plan.download_total, progress,
          [&] { return pack_index.get(); }, fresh, check_written);
      !downloaded) {
    return downloaded;
  }
  NeededChunks().swap(*needed);
  local = {};

  if (auto verified = verify(manifest, plan, staged, checked, stop, progress); !verified) {
    return verified;
  }
  // The new contents must be on the disk before their names replace the old files: otherwise a
  // power cut could leave empty files under a record that vouches for them.
  // The record's draft goes to the disk with them.
  const std::optional<fs::path> draft = record.written();
  if (draft) staged.push_back(*draft);
  Status flushed = platform::flush_to_disk(staged);
  if (draft) staged.pop_back();
  if (!flushed) return flushed;
  // Holds the replaced and removed files until its threads free them; joined when apply returns.
  detail::StorageReleaser releaser;
  std::vector<fs::path> changed;
  if (auto moved = move_into_place(manifest, plan, game_dir, staged,
                                   installed_before ? &releaser : nullptr, fresh, stop, changed);
      !moved) {
    return moved;
  }
  remove_obsolete(plan, game_dir, releaser, changed);
  // The new names and the removals reach the disk in one flush, before the record that lists the
  // new release (the marker, durable since before the first move, covers a cut before it).
  if (auto flushed = platform::flush_to_disk(changed); !flushed) return flushed;

  return record.record_and_clean_up();
}

}  // namespace

std::uint64_t disk_needed(const fs::path& game_dir, const Manifest& manifest, const Plan& plan) {
  auto space = platform::disk_space(game_dir);
  return disk_needed_in_blocks(game_dir, manifest, plan, space ? space->block : 0);
}

Status apply(const Patcher& patcher, const Manifest& manifest, const Plan& plan,
             const ProgressFn& progress, std::string_view platform) {
  if (auto fits = check_disk_space(patcher.game_dir(), manifest, plan); !fits) return fits;
  PackIndexPrefetch pack_index(patcher, pack_index_url(patcher, platform),
                               !plan.empty() && plan.download_total > 0);
  return apply_with(patcher, manifest, plan, progress, read_installed(patcher.game_dir()),
                    pack_index);
}

std::expected<std::string, UpdateError> update(const Patcher& patcher, std::string_view platform,
                                               bool repair, const ProgressFn& progress) {
  // Neither the pack index nor the installed record depends on the manifest: both are had while
  // its bytes arrive. The index is let go again when the plan downloads nothing.
  PackIndexPrefetch pack_index(patcher, pack_index_url(patcher, platform), true);
  detail::InstalledState installed;
  const auto read_record = [&] {
    installed = detail::read_installed_state(patcher.game_dir(), repair);
  };
  std::future<void> reading;
  try {
    reading = std::async(std::launch::async, read_record);
  } catch (const std::system_error&) {
    read_record();
  }
  std::string signature;
  auto manifest = detail::fetch_signed_manifest(patcher, platform, signature);
  if (reading.valid()) reading.get();
  const std::stop_token& stop = patcher.stop();
  if (!manifest && stop.stop_requested()) {
    return std::unexpected(UpdateError{Error(std::string(kStopped)), true});
  }
  if (!manifest) return std::unexpected(UpdateError{std::move(manifest.error()), true});

  const Plan plan = detail::survey_with_record(patcher, *manifest, installed.record, repair,
                                               progress, /*count_download=*/true, &installed.sizes);
  decltype(installed.sizes)().swap(installed.sizes);
  // A survey cut short by the request is no plan to act on.
  if (stop.stop_requested()) {
    return std::unexpected(UpdateError{Error(std::string(kStopped)), false});
  }
  if (plan.download_total == 0) pack_index.stop();
  if (auto fits = check_disk_space(patcher.game_dir(), *manifest, plan); !fits) {
    return std::unexpected(UpdateError{std::move(fits.error()), false});
  }
  if (auto applied = apply_with(patcher, *manifest, plan, progress, std::move(installed.record),
                                pack_index, signature);
      !applied) {
    return std::unexpected(UpdateError{std::move(applied.error()), false});
  }
  return std::move(manifest->version);
}

}  // namespace wrenpatch
