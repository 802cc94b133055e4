// Removing from a content store what none of the releases it keeps needs.
//
// A store only ever grows as releases are published: every release adds its new chunk objects and
// packs and the files under its digest (publish.hpp). `prune` keeps, for every platform folder, the
// N releases published most recently and removes the rest:
// - a platform's releases are its copies STORE/<platform>/releases/<D>.json.gz, plus its current
//   STORE/<platform>/latest.json (which a store published before the releases folder existed may
//   have without a copy). They are ordered by the copies' modification times, which a publish sets
//   (a release published again becomes the most recent); the current release is always kept.
// - what the store needs: every chunk object of every kept release of every platform, every pack
//   that a kept release's pack index names (releases/<D>.packs.zst, and for the current release
//   also the legacy packs.idx), the kept releases' files under their digests, and what lies at the
//   top of each platform's folder (latest.json, latest.json.gz, packs.idx, latest.json.minisig).
// - removed: everything else below chunks/, packs/ and <platform>/releases/, and the temporary
//   files (".*.tmp") that an ended publish left anywhere in those and in the platform folders,
//   once they are an hour old (a younger one may still be written by a tool that takes no lock);
//   then the folders this left empty.
// A copy, a pack index or a manifest that cannot be read is refused with an error naming it before
// anything is removed: what it needs is unknown, and removing it could break a release.
//
// Crash safety: nothing that a kept release needs is ever removed, so at every moment, a power cut
// included, the store serves each kept release; running prune again finishes the work.
//
// It holds the store's lock (store_lock.hpp) for its whole run: a publish into the store waits for
// it, and it waits for a running publish, whose new objects no manifest names yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenpatch/error.hpp"

namespace wrenpatch::publisher {

struct PruneOptions {
  std::filesystem::path store;
  std::size_t keep = 1;  // releases kept per platform, at least 1
  bool dry_run = false;  // work out what would be removed, and remove nothing
};

struct PruneSummary {
  std::uint64_t releases = 0;  // releases no longer kept, over all platforms
  std::uint64_t files = 0;     // files removed (with `dry_run`: that would be)
  std::uint64_t bytes = 0;     // their total size
  // Their '/'-separated paths in the store, in the order of removal.
  std::vector<std::string> removed;
};

// Prunes `options.store` as described above; `note`, when given, is told of a wait for the lock.
// Failure: an error naming the problem; a removal that fails ends the run, and what was removed
// before it stays removed (it was not needed).
Result<PruneSummary> prune(const PruneOptions& options,
                           const std::function<void(std::string_view)>& note = {});

}  // namespace wrenpatch::publisher
