// Applying an update: every file to rebuild is assembled in `.wren/staging`, filled with chunks,
// verified, and only then renamed into place; the marker `.wren/updating` spans the whole window
// in which game files may be in any state.
//
// Durability: the marker is flushed to the disk before any game file changes, and every moved file
// (data and folder entry) is flushed before the record is written and the marker removed, so a
// power cut never leaves a record that vouches for files the disk does not hold.
#include "wrenpatch/apply.hpp"

#include <atomic>
#include <numeric>
#include <optional>
#include <vector>

#include "parallel.hpp"
#include "platform/file.hpp"
#include "wrenpatch/download.hpp"

namespace wrenpatch {

namespace {

namespace fs = std::filesystem;

std::unexpected<Error> failed(Error error) { return std::unexpected(std::move(error)); }

// Flushes a file's data to the disk.
Status sync_file(const fs::path& path) {
  auto file = platform::File::open_write(path);
  if (!file) return failed(std::move(file.error()));
  return file->sync();
}

// Step 10: record the release, then remove the staging folder and the marker (failures of the
// removals are ignored: the marker then makes the next survey a full check).
Status record_and_clean_up(const fs::path& game_dir, const Manifest& manifest) {
  if (auto written = write_installed(game_dir, manifest); !written) return written;
  // The record must be on the disk before the marker disappears from it.
  (void)sync_file(installed_path(game_dir));
  (void)platform::remove_tree(staging_dir(game_dir));
  if (platform::remove_file(marker_path(game_dir))) (void)platform::sync_dir(engine_dir(game_dir));
  return {};
}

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

// Step 4: staged files at their final lengths, and every place each distinct chunk goes.
Result<NeededChunks> lay_out(const Manifest& manifest, const Plan& plan, const fs::path& staging) {
  NeededChunks needed;
  for (std::size_t index : plan.rebuild) {
    const FileEntry& entry = manifest.files[index];
    fs::path staged = game_path(staging, entry.path);
    if (auto made = platform::create_dirs(staged.parent_path()); !made) {
      return failed(std::move(made.error()));
    }
    auto file = platform::File::open_create(staged);
    if (!file) return failed(std::move(file.error()));
    if (auto sized = file->set_length(entry.size); !sized) return failed(std::move(sized.error()));
    std::uint64_t offset = 0;
    for (const Chunk& chunk : entry.chunks) {
      auto [it, added] = needed.try_emplace(chunk.hash);
      if (added) {
        it->second.size = chunk.size;
        it->second.packed = chunk.packed;
      }
      it->second.targets.push_back({staged, offset});
      offset += chunk.size;
    }
    if (auto closed = file->close(); !closed) return failed(std::move(closed.error()));
  }
  return needed;
}

// Step 7: every staged file hashed in parallel, biggest first. No file is started after the first
// failure; the failure of the lowest plan position is returned.
Status verify(const Manifest& manifest, const Plan& plan, const fs::path& staging,
              const ProgressFn& progress) {
  const std::size_t count = plan.rebuild.size();
  const std::uint64_t total = total_size(manifest, plan.rebuild);
  std::atomic<std::uint64_t> done{0};
  std::vector<std::optional<Error>> errors(count);
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return manifest.files[plan.rebuild[a]].size > manifest.files[plan.rebuild[b]].size;
  });

  detail::for_each_in_order(order, [&](std::size_t i) {
    const FileEntry& entry = manifest.files[plan.rebuild[i]];
    auto digest = hash_file(game_path(staging, entry.path));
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

  for (auto& error : errors) {
    if (error) return failed(std::move(*error));
  }
  return {};
}

// Step 8: staged files renamed onto their final paths in plan order. The names of the files moved
// are made durable afterwards, also after a failure (the files moved so far stay moved).
Status move_into_place(const Manifest& manifest, const Plan& plan, const fs::path& game_dir,
                       const fs::path& staging) {
  std::vector<fs::path> moved;
  Status result;
  for (std::size_t index : plan.rebuild) {
    const FileEntry& entry = manifest.files[index];
    fs::path staged = game_path(staging, entry.path);
    fs::path final_path = game_path(game_dir, entry.path);
    if (auto made = platform::create_dirs(final_path.parent_path()); !made) {
      result = std::move(made);
      break;
    }
    if (entry.exec) {
      if (auto marked = platform::set_executable(staged); !marked) {
        result = std::move(marked);
        break;
      }
    }
    if (auto renamed = platform::rename_replace(staged, final_path); !renamed) {
      result = failed(std::move(renamed.error())
                          .context("replacing " + entry.path + " (is the game still open?)"));
      break;
    }
    moved.push_back(std::move(final_path));
  }
  if (auto flushed = platform::flush_to_disk(moved); !flushed && result)
    result = std::move(flushed);
  return result;
}

}  // namespace

Status apply(const Patcher& patcher, const Manifest& manifest, const Plan& plan,
             const ProgressFn& progress) {
  const fs::path& game_dir = patcher.game_dir();
  if (plan.empty()) return record_and_clean_up(game_dir, manifest);

  const fs::path staging = staging_dir(game_dir);
  if (auto made = platform::create_dirs(staging); !made) return made;
  if (auto marked = write_marker(game_dir); !marked) return marked;

  auto needed = lay_out(manifest, plan, staging);
  if (!needed) return failed(std::move(needed.error()));

  LocalChunkIndex local;
  {
    auto record = read_installed(game_dir);
    local = build_local_chunk_index(game_dir, record);
  }

  if (auto downloaded = download_chunks(patcher, *needed, local, plan.download_total, progress);
      !downloaded) {
    return downloaded;
  }
  needed->clear();

  if (auto verified = verify(manifest, plan, staging, progress); !verified) return verified;
  {
    // The new contents must be on the disk before their names replace the old files: otherwise a
    // power cut could leave empty files under a record that vouches for them.
    std::vector<fs::path> staged;
    staged.reserve(plan.rebuild.size());
    for (std::size_t index : plan.rebuild) {
      staged.push_back(game_path(staging, manifest.files[index].path));
    }
    if (auto flushed = platform::flush_to_disk(staged); !flushed) return flushed;
  }
  if (auto moved = move_into_place(manifest, plan, game_dir, staging); !moved) return moved;

  for (const auto& path : plan.obsolete) (void)platform::remove_file(game_path(game_dir, path));

  return record_and_clean_up(game_dir, manifest);
}

}  // namespace wrenpatch
