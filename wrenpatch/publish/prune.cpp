// The prune: read every platform's releases, work out what the kept ones need, then remove the
// rest (prune.hpp).
#include "prune.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "compression.hpp"
#include "digest.hpp"
#include "error_context.hpp"
#include "pack_index.hpp"
#include "platform/file.hpp"
#include "store_layout.hpp"
#include "store_limits.hpp"
#include "store_lock.hpp"
#include "wrenpatch/manifest.hpp"

namespace wrenpatch::publisher {

namespace fs = std::filesystem;

namespace {

// A temporary file of an ended run is removed once it is this old.
constexpr auto kStaleTemporary = std::chrono::hours(1);

bool is_temporary(const std::string& name) {
  return name.size() > 5 && name.front() == '.' && name.ends_with(".tmp");
}

// "<platform>/releases/<name>" of a release file.
std::string release_file(const std::string& platform, std::string_view digest,
                         std::string_view suffix) {
  std::string path = platform + "/" + std::string(store_layout::kReleasesFolder) + "/";
  path += digest;
  path += suffix;
  return path;
}

// One release of a platform, as far as the prune needs it.
struct Release {
  std::string digest;
  fs::file_time_type published{};  // the copy's modification time
  bool current = false;
};

// What the prune works with: the paths (relative, '/'-separated) that the kept releases need.
struct Needs {
  std::unordered_set<std::string> paths;
  std::uint64_t dropped = 0;  // releases not kept
};

// The refusal of a file that cannot be read or makes no sense.
std::unexpected<Error> refuse(const fs::path& path, Error why) {
  return with_context(std::move(why),
                      "refusing to prune: " + fs::path(path).make_preferred().string() +
                          " cannot be read, so what its release needs is unknown (repair or "
                          "remove it, then prune again)");
}

// Adds every chunk object of the manifest `text` (of `path`) to the needs.
Status need_manifest(const fs::path& path, std::string_view text, Needs& needs) {
  auto manifest = parse_manifest(text);
  if (!manifest) return refuse(path, std::move(manifest.error()));
  for (const FileEntry& file : manifest->files) {
    for (const Chunk& chunk : file.chunks) {
      needs.paths.insert(store_layout::chunk_object(chunk.hash));
    }
  }
  return {};
}

// Adds every pack of the pack index `bytes` (of `path`) to the needs.
Status need_packs(const fs::path& path, std::string_view bytes, Needs& needs) {
  auto index = detail::parse_pack_index(bytes);
  if (!index) return refuse(path, std::move(index.error()));
  for (const detail::PackFile& pack : index->packs) {
    needs.paths.insert(detail::pack_path(pack.digest));
  }
  return {};
}

// Reads one platform's releases and adds what the `keep` kept ones need.
Status need_platform(const fs::path& store, const std::string& platform, std::size_t keep,
                     Needs& needs) {
  std::map<std::string, Release> releases;
  std::map<std::string, std::string> texts;  // by digest
  const fs::path latest = store / store_layout::manifest(platform);
  if (platform::exists(latest)) {
    auto text = platform::read_file(latest);
    if (!text) return refuse(latest, std::move(text.error()));
    const std::string digest = detail::blake3_hex(*text);
    releases[digest] = {digest, fs::file_time_type::max(), true};
    texts[digest] = std::move(*text);
  }
  const fs::path folder = store / platform / store_layout::kReleasesFolder;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(store_layout::kReleaseManifestSuffix) || is_temporary(name)) continue;
      const std::string digest =
          name.substr(0, name.size() - store_layout::kReleaseManifestSuffix.size());
      if (!detail::is_hex_digest(digest)) {
        return refuse(entry.path(), Error("its name is not the digest of a manifest"));
      }
      auto packed = platform::read_file(entry.path());
      if (!packed) return refuse(entry.path(), std::move(packed.error()));
      auto text = gunzip(*packed, store_limits::kMaxManifestBytes);
      if (!text) return refuse(entry.path(), std::move(text.error()));
      if (detail::blake3_hex(*text) != digest) {
        return refuse(entry.path(), Error("its manifest is not the one its name says"));
      }
      const auto published = fs::last_write_time(entry.path(), ec);
      if (ec) return refuse(entry.path(), Error(ec.message()));
      Release& release = releases[digest];
      release.digest = digest;
      if (!release.current) release.published = published;
      texts[digest] = std::move(*text);
    }
  }

  // The current release first, then the most recently published.
  std::vector<Release> order;
  for (auto& [digest, release] : releases) order.push_back(std::move(release));
  std::sort(order.begin(), order.end(), [](const Release& a, const Release& b) {
    if (a.current != b.current) return a.current;
    if (a.published != b.published) return a.published > b.published;
    return a.digest < b.digest;
  });
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Release& release = order[i];
    if (i >= keep) {
      ++needs.dropped;
      continue;
    }
    const std::string copy =
        release_file(platform, release.digest, store_layout::kReleaseManifestSuffix);
    if (auto needed = need_manifest(store / (release.current ? store_layout::manifest(platform)
                                                             : copy),
                                    texts[release.digest], needs);
        !needed) {
      return needed;
    }
    for (const std::string_view suffix :
         {store_layout::kReleaseManifestSuffix, store_layout::kReleaseSignatureSuffix,
          store_layout::kReleasePackIndexSuffix}) {
      needs.paths.insert(release_file(platform, release.digest, suffix));
    }
    const fs::path index = store / release_file(platform, release.digest,
                                                store_layout::kReleasePackIndexSuffix);
    if (platform::exists(index)) {
      auto packed = platform::read_file(index);
      if (!packed) return refuse(index, std::move(packed.error()));
      auto bytes = unzstd(*packed, store_limits::kMaxPackIndexBytes);
      if (!bytes) return refuse(index, std::move(bytes.error()));
      if (auto needed = need_packs(index, *bytes, needs); !needed) return needed;
    }
    if (release.current) {
      const fs::path legacy = store / store_layout::pack_index(platform);
      if (platform::exists(legacy)) {
        auto bytes = platform::read_file(legacy);
        if (!bytes) return refuse(legacy, std::move(bytes.error()));
        if (auto needed = need_packs(legacy, *bytes, needs); !needed) return needed;
      }
    }
  }
  return {};
}

// The store's platform folders: those that hold a manifest or a releases folder.
std::vector<std::string> platforms_of(const fs::path& store) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(store)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.') || name == store_layout::kChunksFolder ||
        name == store_layout::kPacksFolder || !entry.is_directory()) {
      continue;
    }
    if (platform::exists(entry.path() / store_layout::kManifestName) ||
        platform::exists(entry.path() / store_layout::kReleasesFolder)) {
      found.push_back(name);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

class Remover {
 public:
  Remover(const fs::path& store, const Needs& needs, bool dry_run, PruneSummary& summary)
      : store_(store),
        needs_(needs),
        dry_run_(dry_run),
        summary_(summary),
        stale_before_(fs::file_time_type::clock::now() - kStaleTemporary) {}

  // Removes what is not needed among the files in `folder` (relative), and with `deep` in its
  // folders one level down (the fan-out of chunks/ and packs/), then the folders this emptied.
  // With `only_temporary`, only stale temporary files go.
  Status sweep(const std::string& folder, bool deep, bool only_temporary) {
    const fs::path path = store_ / folder;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return {};
    std::vector<fs::directory_entry> entries(fs::directory_iterator(path), {});
    std::sort(entries.begin(), entries.end());
    bool removed = false;
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().string();
      const std::string rel = folder + "/" + name;
      // A link is an entry of the store like a file, never followed: what it leads to may lie
      // anywhere.
      const bool link = entry.is_symlink(ec);
      if (!link && entry.is_directory(ec)) {
        if (deep) {
          if (auto swept = sweep(rel, false, only_temporary); !swept) return swept;
        }
        continue;
      }
      if (!link && !entry.is_regular_file(ec)) continue;
      if (is_temporary(name)) {
        const auto time = fs::last_write_time(entry.path(), ec);
        if (link || ec || time >= stale_before_) continue;
      } else if (only_temporary || needs_.paths.contains(rel)) {
        continue;
      }
      if (auto gone = remove(rel, entry); !gone) return gone;
      removed = true;
    }
    // A folder this emptied goes too (the top folders stay: a store always has them).
    if (removed && !dry_run_ && fs::is_empty(path, ec) && !ec) {
      if (auto gone = platform::remove_empty_folder(path); !gone) {
        return with_context(gone.error(), "removing " + path.string());
      }
    }
    return {};
  }

 private:
  Status remove(const std::string& rel, const fs::directory_entry& entry) {
    std::error_code ec;
    const std::uint64_t size =
        !entry.is_symlink(ec) && entry.is_regular_file(ec) ? entry.file_size(ec) : 0;
    if (!dry_run_) {
      if (auto gone = platform::remove_file(entry.path()); !gone) {
        return with_context(gone.error(), "removing " + entry.path().string());
      }
    }
    ++summary_.files;
    summary_.bytes += ec ? 0 : size;
    summary_.removed.push_back(rel);
    return {};
  }

  const fs::path& store_;
  const Needs& needs_;
  bool dry_run_;
  PruneSummary& summary_;
  fs::file_time_type stale_before_;
};

Result<PruneSummary> prune_unguarded(const PruneOptions& options,
                                     const std::function<void(std::string_view)>& note) {
  if (options.keep < 1) return fail("prune must keep at least one release of each platform");
  const fs::path& store = options.store;
  std::error_code ec;
  if (!fs::is_directory(store, ec)) {
    return fail("store folder " + store.string() + " does not exist or is not a folder");
  }
  auto lock = lock_store(store, note);
  if (!lock) return std::unexpected(std::move(lock.error()));

  // Everything every platform's kept releases need, before anything goes: the objects are
  // shared between the platforms.
  const std::vector<std::string> platforms = platforms_of(store);
  Needs needs;
  for (const std::string& platform : platforms) {
    if (auto read = need_platform(store, platform, options.keep, needs); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }

  PruneSummary summary;
  summary.releases = needs.dropped;
  Remover remover(store, needs, options.dry_run, summary);
  // The objects first, then the releases' own files: a run cut short in between still finds the
  // releases it drops, and drops them again.
  for (const std::string_view folder : {store_layout::kChunksFolder, store_layout::kPacksFolder}) {
    if (auto swept = remover.sweep(std::string(folder), true, false); !swept) {
      return std::unexpected(std::move(swept.error()));
    }
  }
  for (const std::string& platform : platforms) {
    const std::string releases = platform + "/" + std::string(store_layout::kReleasesFolder);
    if (auto swept = remover.sweep(releases, false, false); !swept) {
      return std::unexpected(std::move(swept.error()));
    }
    if (auto swept = remover.sweep(platform, false, true); !swept) {
      return std::unexpected(std::move(swept.error()));
    }
  }
  return summary;
}

}  // namespace

Result<PruneSummary> prune(const PruneOptions& options,
                           const std::function<void(std::string_view)>& note) {
  try {
    return prune_unguarded(options, note);
  } catch (const std::exception& e) {
    return fail(std::string("pruning failed: ") + e.what());
  }
}

}  // namespace wrenpatch::publisher
