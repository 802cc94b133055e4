// Applying an update: the order of its steps. Each step's work lives with its concept: the
// marker and the record in crash_safety.hpp, the staging folder and the moves in placement.hpp,
// the room check in space_needed.hpp, the download in download_internal.hpp.
//
//   1. Room: the update ends before it writes or downloads anything when it cannot fit.
//   2. Lock: `.wren` made a real folder and `.wren/lock` held for the whole run. Then the kept
//      bytes that this update will not continue (another release's, or longer than their chunk's
//      object) are removed, before anything is written: the room check counted their storage.
//   3. Signature: a pending signature left by an earlier run settled (moved into place when the
//      record names its release, removed otherwise), then the verified manifest's signature kept
//      as `.wren/release.minisig.pending`.
//   4. Executable bits: current files that lost theirs get it back in place. A plan with nothing
//      to rebuild or remove then only records the release (step 12) and ends.
//   5. Record draft: the new record written beside the old one on a thread of its own.
//   6. Marker: the staging folder made a real folder, then the marker `.wren/updating` created and
//      made durable; from here until step 12 game files may be in any state.
//   7. Layout: the files to rebuild laid out in `.wren/staging` with every place each chunk goes.
//   8. Download: the chunks fetched (or copied from installed files) into the staged files, each
//      file hashed as soon as its last chunk is written.
//   9. Verification: every staged file not yet found right hashed against the manifest.
//  10. Flush: the staged files and the record's draft made durable before any name changes.
//  11. Placement: the staged files moved onto their final paths, obsolete files removed, and the
//      new names and the removals flushed in one go.
//  12. Record: the draft renamed onto the installed record (or the record written in place) and
//      made durable; then the staging folder, the download's kept bytes and the marker removed.
//  13. Signature in place: the pending signature renamed onto `.wren/release.minisig`.
//
// So a power cut never leaves a record that vouches for files the disk does not hold, nor one that
// has forgotten files still on it: before step 6 no game file's bytes or name changed (step 4
// only gives back executable bits, which the next survey looks at again), from step 6 to 12 the
// marker makes the next survey a full check and the next update resume, and after step 12 the
// record matches the disk. Likewise the kept signature `.wren/release.minisig` is always that of
// the release the record names: the new one replaces it only after step 12, and a cut between
// steps 12 and 13 leaves a pending signature beside a record of its release, which counts as the
// installed one (release_signature.hpp) and which the next run's step 3 moves into place. A
// pending signature beside a record of another release (a failed update, a cut before step 12)
// is dropped, so the release installed stays the one that later releases are compared with.
#include "wrenpatch/apply.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "crash_safety.hpp"
#include "digest.hpp"
#include "download_internal.hpp"
#include "parallel.hpp"
#include "placement.hpp"
#include "platform/file.hpp"
#include "release.hpp"
#include "release_signature_internal.hpp"
#include "space_needed.hpp"
#include "store_layout.hpp"
#include "survey_internal.hpp"
#include "wrenpatch/game_layout.hpp"

namespace wrenpatch {

namespace {

namespace fs = std::filesystem;

std::unexpected<Error> failed(Error error) { return std::unexpected(std::move(error)); }

// The pack index of the manifest whose bytes have the digest `digest`, fetched on a thread of its
// own from the start, so that its round trips and transfer overlap other work instead of following
// it. Without a thread (or when not started) it is fetched when the download asks. `stop`
// abandons a fetch that turned out to be unneeded.
class PackIndexPrefetch {
 public:
  PackIndexPrefetch(const Patcher& patcher, std::string_view platform, std::string digest,
                    bool start)
      : patcher_(patcher), platform_(platform), digest_(std::move(digest)) {
    if (!start) return;
    try {
      pending_ = std::async(std::launch::async, [this] {
        return detail::fetch_release_pack_index(patcher_, platform_, digest_, &stop_);
      });
    } catch (const std::system_error&) {
    }
  }
  PackIndexPrefetch(const PackIndexPrefetch&) = delete;
  PackIndexPrefetch& operator=(const PackIndexPrefetch&) = delete;
  ~PackIndexPrefetch() { stop(); }

  void stop() { stop_.store(true, std::memory_order_relaxed); }

  std::optional<detail::PackIndex> get() {
    if (pending_.valid()) return pending_.get();
    return detail::fetch_release_pack_index(patcher_, platform_, digest_);
  }

 private:
  const Patcher& patcher_;
  std::string platform_;
  std::string digest_;
  std::atomic<bool> stop_{false};
  // Declared last: a fetch still running when the update stops early is told to stop and waited
  // for here, while the fields it uses still exist.
  std::future<std::optional<detail::PackIndex>> pending_;
};

// Step 9: every staged file hashed in parallel, biggest first, except those `checked` already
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

  if (cut_short.load(std::memory_order_relaxed)) return std::unexpected(Error::stopped());
  for (auto& error : errors) {
    if (error) return failed(std::move(*error));
  }
  return {};
}

// Step 2: the engine folder as a real folder, and the lock that keeps a second update of this game
// folder from running at the same time.
// A folder the player cannot write to (read-only, another user's) fails here first, so the
// failure names the game folder.
Result<platform::FileLock> lock_engine_dir(const fs::path& game_dir) {
  const auto preparing = [&](Error error) {
    const std::u8string folder = game_dir.u8string();
    return failed(std::move(error).context("preparing the game folder " +
                                           std::string(folder.begin(), folder.end())));
  };
  if (auto made = platform::make_real_dir(engine_dir(game_dir)); !made) {
    return preparing(std::move(made.error()));
  }
  auto lock = platform::FileLock::try_acquire(lock_path(game_dir));
  if (!lock) return preparing(std::move(lock.error()));
  if (!*lock) return fail("another update of this game folder is already running");
  return std::move(**lock);
}

// Steps 2 to 12, after the survey, with the installed record as read before it (nothing when there
// was none) and the pack index from `pack_index`. `signature`, when not empty, is the verified
// signature of `manifest`: it is kept as pending before anything else changes, and becomes the
// installed release's once the record names the release (step 13, in `apply_signed`).
Status apply_with(const Patcher& patcher, const Manifest& manifest, const Plan& plan,
                  const ProgressFn& progress, std::optional<Manifest> installed,
                  PackIndexPrefetch& pack_index, std::string_view signature = {}) {
  const fs::path& game_dir = patcher.game_dir();
  // 2. Lock.
  auto lock = lock_engine_dir(game_dir);
  if (!lock) return failed(std::move(lock.error()));
  // Only now: until the lock is held, another update may be using them.
  remove_stale_kept(game_dir, manifest, plan);
  // 3. Signature.
  if (auto settled = detail::settle_pending_signature(game_dir); !settled) return settled;
  if (!signature.empty()) {
    if (auto kept = detail::keep_pending_signature(game_dir, signature); !kept) return kept;
  }
  // 4. Executable bits: files that are current but lost theirs get it back in place. Nothing else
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
    return detail::record_and_clean_up(game_dir, serialize_manifest(manifest));
  }

  // 5. Record draft.
  detail::RecordDraft record(game_dir, manifest);

  // 6. Marker.
  const fs::path staging = staging_dir(game_dir);
  // Without a staging folder no earlier run left anything to resume.
  const bool fresh = platform::kind_of(staging) == platform::Kind::none;
  if (auto made = platform::make_real_dir(staging); !made) return made;
  if (auto marked = detail::write_marker(game_dir); !marked) return marked;

  // 7. Layout.
  const std::stop_token& stop = patcher.stop();
  std::vector<fs::path> staged;
  auto needed = detail::lay_out(manifest, plan, staging, fresh, stop, staged);
  if (!needed) return failed(std::move(needed.error()));

  // 8. Download. Files are replaced only where a release was installed before.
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

  // 9. Verification.
  if (auto verified = verify(manifest, plan, staged, checked, stop, progress); !verified) {
    return verified;
  }
  // 10. Flush: the new contents must be on the disk before their names replace the old files:
  // otherwise a power cut could leave empty files under a record that vouches for them. The
  // record's draft goes to the disk with them.
  const std::optional<fs::path> draft = record.written();
  if (draft) staged.push_back(*draft);
  Status flushed = platform::flush_to_disk(staged);
  if (draft) staged.pop_back();
  if (!flushed) return flushed;
  // 11. Placement. The releaser holds the replaced and removed files until its threads free them;
  // joined when apply returns.
  detail::StorageReleaser releaser;
  std::vector<fs::path> changed;
  if (auto moved =
          detail::move_into_place(manifest, plan, game_dir, staged,
                                  installed_before ? &releaser : nullptr, fresh, stop, changed);
      !moved) {
    return moved;
  }
  detail::remove_obsolete(plan, game_dir, releaser, changed);
  // The new names and the removals reach the disk in one flush, before the record that lists the
  // new release (the marker, durable since before the first move, covers a cut before it).
  if (auto flushed = platform::flush_to_disk(changed); !flushed) return flushed;

  // 12. Record.
  return record.record_and_clean_up();
}

// An update that failed on a disk that has filled up since the check before it (another program
// wrote to it meanwhile) says so as that check does, with the room still needed and the folder:
// the system's "No space left on device" alone names neither. The first failure stays in the
// chain, outside the sentence.
Status explain_disk_full(const Patcher& patcher, const Manifest& manifest, const Plan& plan,
                         Status result) {
  if (result || result.error().kind() == Error::Kind::disk_space ||
      patcher.stop().stop_requested()) {
    return result;
  }
  auto fits = detail::check_disk_space(patcher.game_dir(), manifest, plan);
  if (fits) return result;
  return std::unexpected(std::move(fits.error()).context(result.error().to_string()));
}

}  // namespace

Status apply(const Patcher& patcher, const Manifest& manifest, const Plan& plan,
             const ProgressFn& progress, std::string_view platform) {
  // 1. Room.
  if (auto fits = detail::check_disk_space(patcher.game_dir(), manifest, plan); !fits) return fits;
  // The store names the pack index by the digest of the manifest's bytes, which are the compact
  // form that publish writes. A plan that downloads nothing never asks for the index.
  const bool downloads = !plan.empty() && plan.download_total > 0;
  PackIndexPrefetch pack_index(
      patcher, platform, downloads ? detail::blake3_hex(serialize_manifest(manifest)) : "",
      downloads);
  return explain_disk_full(patcher, manifest, plan,
                           apply_with(patcher, manifest, plan, progress,
                                      read_installed(patcher.game_dir()), pack_index));
}

std::expected<std::string, UpdateError> update(const Patcher& patcher, std::string_view platform,
                                               bool repair, const ProgressFn& progress,
                                               std::size_t* rebuilt) {
  // The installed record does not depend on the manifest: it is read while the manifest's bytes
  // arrive.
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
  auto fetched = detail::fetch_signed_manifest(patcher, platform);
  if (reading.valid()) reading.get();
  const std::stop_token& stop = patcher.stop();
  if (!fetched && stop.stop_requested()) {
    return std::unexpected(UpdateError{Error::stopped(), true});
  }
  if (!fetched) return std::unexpected(UpdateError{std::move(fetched.error()), true});
  // The pack index belongs to the manifest's bytes: it is had while the survey runs, and let go
  // again when the plan downloads nothing.
  PackIndexPrefetch pack_index(patcher, platform, fetched->digest, true);
  const std::string signature = std::move(fetched->signature);
  Manifest* manifest = &fetched->manifest;

  const Plan plan = detail::survey_with_record(patcher, *manifest, installed.record, repair,
                                               progress, /*count_download=*/true, &installed.sizes);
  decltype(installed.sizes)().swap(installed.sizes);
  // A survey cut short by the request is no plan to act on.
  if (stop.stop_requested()) {
    return std::unexpected(UpdateError{Error::stopped(), false, manifest->version});
  }
  if (plan.download_total == 0) pack_index.stop();
  // 1. Room.
  if (auto fits = detail::check_disk_space(patcher.game_dir(), *manifest, plan); !fits) {
    return std::unexpected(UpdateError{std::move(fits.error()), false, manifest->version});
  }
  if (auto applied = explain_disk_full(patcher, *manifest, plan,
                                       apply_with(patcher, *manifest, plan, progress,
                                                  std::move(installed.record), pack_index,
                                                  signature));
      !applied) {
    return std::unexpected(UpdateError{std::move(applied.error()), false, manifest->version});
  }
  // 13. Signature in place. The release is installed and recorded by now: should this fail, the
  // pending signature still counts as the installed one and the next update moves it.
  if (!signature.empty()) (void)detail::install_pending_signature(patcher.game_dir());
  // A first install had no engine folder to keep the manifest's bytes in when they came; the
  // compact form publish writes gives them again (and nothing is kept when it does not).
  if (fetched->unkept) {
    const std::string text = serialize_manifest(*manifest);
    if (detail::blake3_hex(text) == fetched->unkept->digest) {
      (void)detail::keep_manifest(patcher.game_dir(), *fetched->unkept, text);
    }
  }
  if (rebuilt != nullptr) *rebuilt = plan.rebuild.size();
  return std::move(manifest->version);
}

}  // namespace wrenpatch
