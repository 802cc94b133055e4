// Placing an update's files: the staging folder's layout, the moves into the game and the
// removal of obsolete files (see placement.hpp).
#include "placement.hpp"

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "parallel.hpp"
#include "platform/file.hpp"
#include "wrenpatch/game_layout.hpp"
#include "wrenpatch/patcher.hpp"

namespace wrenpatch::detail {

namespace {

namespace fs = std::filesystem;

std::unexpected<Error> failed(Error error) { return std::unexpected(std::move(error)); }

// Creates the folders of the staging area one level at a time, each a real folder, remembering
// the ones already made so that many files in one folder cost one check.
class StagingFolders {
 public:
  explicit StagingFolders(fs::path root) : root_(std::move(root)) {}

  // Every folder from the staging root down to `dir` (which lies below it).
  Status make(const fs::path& dir) {
    if (dir == root_ || ready_.contains(dir.native())) return {};
    if (auto parent = make(dir.parent_path()); !parent) return parent;
    if (auto made = platform::make_real_dir(dir); !made) return made;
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

}  // namespace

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
  if (stop.stop_requested()) return std::unexpected(Error::stopped());
  return needed;
}

Status move_into_place(const Manifest& manifest, const Plan& plan, const fs::path& game_dir,
                       std::span<const fs::path> staged, StorageReleaser* releaser, bool fresh,
                       const std::stop_token& stop, std::vector<fs::path>& moved) {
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
      result = std::unexpected(Error::stopped());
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
      result = std::unexpected(Error::stopped());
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

namespace {

// Removes the folders above the game path `rel` that hold nothing any more, nearest first, up to
// (never including) the game folder, and adds each to `removed` and `gone`. Stops at the first
// that still holds anything or is not a real folder: a folder with a file the game did not list,
// or a link the player made to a folder elsewhere, stays as it is.
void remove_emptied_folders(const fs::path& game_dir, std::string_view rel,
                            std::vector<fs::path>& removed,
                            std::unordered_set<fs::path::string_type>& gone) {
  for (auto slash = rel.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = rel.rfind('/')) {
    rel = rel.substr(0, slash);
    fs::path path = game_path(game_dir, rel);
    if (!platform::remove_empty_folder(path)) return;
    gone.insert(path.native());
    removed.push_back(std::move(path));
  }
}

}  // namespace

void remove_obsolete(const Plan& plan, const fs::path& game_dir, StorageReleaser& releaser,
                     std::vector<fs::path>& changed) {
  std::vector<fs::path> removed;
  std::unordered_set<fs::path::string_type> gone;  // the folders removed
  for (const auto& rel : plan.obsolete) {
    fs::path path = game_path(game_dir, rel);
    platform::Hold old = platform::Hold::of(path);
    if (platform::remove_file(path)) {
      releaser.release(std::move(old));
      removed.push_back(std::move(path));
    }
    // Also when the file was gone already (an update cut off after removing it): its folders
    // are then still to be removed.
    remove_emptied_folders(game_dir, rel, removed, gone);
  }
  // A removal is made durable through the folder it was in; where that folder went too, the
  // removal of the topmost folder stands for everything below it.
  for (fs::path& path : removed) {
    if (!gone.contains(path.parent_path().native())) changed.push_back(std::move(path));
  }
}

}  // namespace wrenpatch::detail
