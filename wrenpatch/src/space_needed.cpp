// How much room an update takes on the game folder's file system, and the check that refuses one
// that does not fit (see space_needed.hpp and `disk_needed`).
#include "space_needed.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "download.hpp"
#include "manifest_json.hpp"
#include "platform/file.hpp"
#include "wrenpatch/apply.hpp"
#include "wrenpatch/game_layout.hpp"

namespace wrenpatch {

namespace {

namespace fs = std::filesystem;

// `bytes` in whole blocks of `block` bytes (as they are when `block` is 0 or 1).
std::uint64_t in_blocks(std::uint64_t bytes, std::uint64_t block) {
  if (block <= 1) return bytes;
  return (bytes / block + (bytes % block != 0)) * block;
}

// See `disk_needed`; `block` is the file system's unit of storage.
std::uint64_t disk_needed_in_blocks(const fs::path& game_dir, const Manifest& manifest,
                                    const Plan& plan, std::uint64_t block) {
  const std::uint64_t record = in_blocks(detail::serialized_size_bound(manifest), block);
  if (plan.rebuild.empty() && plan.obsolete.empty()) {
    // Only the record is written, in place of the old one, whose storage it takes over: with the
    // same files and chunks (what an empty plan means) it is as long, give or take the version.
    return platform::kind_of(installed_path(game_dir)) == platform::Kind::file ? 0 : record;
  }
  // The room the update takes at its peak, counted from now, is
  //
  //   record's draft + sum over the files to rebuild of (size - what a staged copy holds)
  //     - storage of the stale kept objects
  //
  // (0 when that is negative), every term in whole blocks:
  // - the record's draft lies beside the old record until the end;
  // - each file to rebuild is staged whole beside the file it replaces, which is freed only once
  //   the new one is in place; a staged copy left by an earlier run is used where it lies;
  // - the kept objects that `stale_kept` lists (another release's, longer than their chunk's
  //   object, not files) are removed after the lock and before the first byte is written, so
  //   their storage is free again by then;
  // - the kept objects the update continues are on the disk already, so the room free now is what
  //   is left beside them: they need no more. Each is removed before its chunk is written, but
  //   other chunks may be written first, so their storage is not counted as free either: they
  //   count neither way.
  // Not counted: folders, and bytes kept when a transfer breaks off during this run, a new kept
  // object or more of one continued (kept only where there is room, never beyond the object's
  // `packed` bytes; a chunk's are removed before it is written).
  std::uint64_t freed = 0;
  for (const fs::path& path : stale_kept(game_dir, manifest, plan)) {
    if (platform::kind_of(path) != platform::Kind::file) continue;
    if (auto held = platform::allocated_size(path)) freed += in_blocks(*held, block);
  }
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
  return needed > freed ? needed - freed : 0;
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

}  // namespace

std::uint64_t disk_needed(const fs::path& game_dir, const Manifest& manifest, const Plan& plan) {
  auto space = platform::disk_space(game_dir);
  return disk_needed_in_blocks(game_dir, manifest, plan, space ? space->block : 0);
}

namespace detail {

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

Status check_room_to_move(const fs::path& to, const Manifest& manifest, std::uint64_t extra) {
  auto space = platform::disk_space(to);
  if (!space) return {};
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t needed = in_blocks(extra, space->block);
  for (const FileEntry& entry : manifest.files) {
    const std::uint64_t bytes = in_blocks(entry.size, space->block);
    needed = bytes > kMost - needed ? kMost : needed + bytes;
  }
  if (needed <= space->available) return {};
  const std::u8string folder = to.u8string();
  return std::unexpected(Error("There is not enough room for the game on " +
                                   std::string(folder.begin(), folder.end()) + ": it needs " +
                                   megabytes(needed - space->available, /*up=*/true) + " more (" +
                                   megabytes(space->available, /*up=*/false) + " free).",
                               Error::Kind::disk_space));
}

}  // namespace detail

}  // namespace wrenpatch
