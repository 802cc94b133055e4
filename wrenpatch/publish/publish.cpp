// The publish flow: check the options and the build, store the chunks (chunk_pipeline.hpp), write
// the packs and their index (packs.hpp), then sign and write the manifest.
#include "publish.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <exception>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "build_scan.hpp"
#include "chunk_pipeline.hpp"
#include "chunker.hpp"
#include "compression.hpp"
#include "digest.hpp"
#include "error_context.hpp"
#include "pack_index.hpp"
#include "packs.hpp"
#include "platform/file.hpp"
#include "store_lock.hpp"
#include "store_layout.hpp"
#include "store_limits.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/patcher.hpp"
#include "wrenpatch/minisign.hpp"
#include "wrenpatch/release_signature.hpp"
#include "wrenpatch/release_version.hpp"

namespace wrenpatch::publisher {

// What a client accepts bounds what may be published: a release that every client refuses must
// never be written. The chunker's chunks and their objects fit the client's limits by
// construction; the manifest and the pack index grow with the build and are checked each time.
static_assert(ZSTD_COMPRESSBOUND(Chunker::kMaxLength) <= store_limits::kBodyLimit,
              "a chunk object larger than clients download");

namespace {

// "69.6 MiB", "64 MiB"
std::string mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, bytes % (1 << 20) == 0 ? "%.0f MiB" : "%.1f MiB",
                static_cast<double>(bytes) / (1 << 20));
  return text;
}

// The refusal of a manifest of `bytes` (`at_least`: a bound found before chunking).
Status check_manifest_size(std::uint64_t bytes, bool at_least, std::size_t files) {
  if (bytes <= store_limits::kMaxManifestBytes) return {};
  return fail("the manifest of this build would be " + std::string(at_least ? "at least " : "") +
              mib(bytes) + " (" + std::to_string(files) + " files); clients accept at most " +
              mib(store_limits::kMaxManifestBytes));
}

// The fewest bytes the manifest of `sources` can take (every file with its path and digest and
// the fewest chunks its length allows), and the build's size. Known before any chunking, so that a
// build whose manifest no client could read is refused before anything is written.
struct BuildSize {
  std::uint64_t least_manifest = 0;
  std::uint64_t bytes = 0;
};

Result<BuildSize> size_build(const PublishOptions& options,
                             const std::vector<SourceFile>& sources) {
  const std::string digest(64, '0');
  Manifest least{options.version, options.platform, options.launch, {}, {}};
  least.files.reserve(sources.size());
  BuildSize size;
  PhaseProgress progress(options, PublishPhase::reading, sources.size());
  for (const SourceFile& source : sources) {
    std::error_code ec;
    const std::uint64_t length = fs::file_size(source.full, ec);
    if (ec) return from_error_code(ec, "reading " + source.full.string());
    size.bytes += length;
    FileEntry entry{source.rel, length, digest, source.exec, {}};
    for (std::uint64_t left = length; left > 0;) {
      const auto piece =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(left, Chunker::kMaxLength));
      entry.chunks.push_back({digest, piece, 1});
      left -= piece;
    }
    least.files.push_back(std::move(entry));
    progress.advance(1);
  }
  progress.finish();
  size.least_manifest = serialize_manifest(least).size();
  return size;
}

// Temporary names carry a random tag, so concurrent publishes never share one.
std::string temp_tag() {
  std::random_device random;
  std::uint8_t tag[8];
  for (auto& byte : tag) byte = static_cast<std::uint8_t>(random());
  return detail::to_hex(tag, sizeof tag);
}

// The signature file of the release whose manifest is `text` (`options.sign`). Its time is now,
// or one second past that of the store's current signature (`legacy`) when that is not older.
Result<std::string> sign_release(const PublishOptions& options, const fs::path& legacy,
                                 const std::string& text) {
  std::uint64_t time = static_cast<std::uint64_t>(
      std::max<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count(),
                          0));
  // The store's current signature (read, not verified: the store is the publisher's own).
  if (auto current = platform::read_file(legacy)) {
    if (auto signature = minisign::decode_signature_file(*current)) {
      if (auto release = parse_signed_release_comment(signature->trusted_comment);
          release && release->time >= time) {
        time = release->time + 1;
      }
    }
  }
  SignedRelease release{options.platform, options.version, time, options.product, options.channel,
                        options.allow_downgrade, std::nullopt};
  if (options.expires_after) {
    release.expires = time + static_cast<std::uint64_t>(options.expires_after->count());
  }
  const std::string comment = signed_release_comment(release);
  auto file = options.sign(text, comment);
  if (!file)
    return with_context(file.error(), "signing " + options.platform + " " + options.version);
  return std::move(*file);
}

std::string version_rule() {
  return "a version is numbers separated by dots, such as 1.2.0 (1.2 and 2 also do), optionally "
         "with a pre-release such as 1.2.0-beta.1";
}

// Refuses a version below the store's current release, or equal to it unless the release is the
// same (checked once the new manifest exists). Sets `current` to the store's manifest when its
// version is the same as the new one.
Status check_against_store(const PublishOptions& options, const fs::path& latest,
                           const std::optional<std::string>& text,
                           std::optional<Manifest>& current) {
  if (options.allow_downgrade || !text) return {};
  const std::string advice = "; pass --allow-downgrade to publish over it anyway";
  auto manifest = parse_manifest(*text);
  if (!manifest) {
    return with_context(manifest.error(), "reading the current release " + latest.string() +
                                              " (to compare versions" + advice + ")");
  }
  const auto order = compare_release_versions(options.version, manifest->version);
  if (!order) {
    return fail("the store's current release " + latest.string() + " has version \"" +
                manifest->version + "\", which cannot be compared with " + options.version +
                advice);
  }
  if (*order < 0) {
    return fail("version " + options.version + " is lower than the store's current release " +
                manifest->version + " (" + latest.string() + "): players would go back" + advice);
  }
  if (*order == 0) current = std::move(*manifest);
  return {};
}

Status check_options(const PublishOptions& options) {
  if (options.version.empty()) return fail("the version must not be empty");
  if (!is_safe_relative_path(options.launch)) {
    return fail("the launch program \"" + options.launch +
                "\" is not a path inside the build (such as bin/game)");
  }
  if (!is_release_version(options.version)) {
    return fail("version \"" + options.version + "\" is not a release version: " + version_rule());
  }
  if (options.platform.empty() || options.platform.find_first_of("/\\") != std::string::npos ||
      !is_safe_relative_path(options.platform)) {
    return fail("platform \"" + options.platform + "\" is not a plain folder name");
  }
  if (options.level < ZSTD_minCLevel() || options.level > ZSTD_maxCLevel()) {
    return fail("compression level " + std::to_string(options.level) + " is out of range (" +
                std::to_string(ZSTD_minCLevel()) + " to " + std::to_string(ZSTD_maxCLevel()) + ")");
  }
  if (options.sign) {
    if (auto fine = check_release_name(options.product); !fine) {
      return with_context(fine.error(), "the product \"" + options.product + "\" cannot be signed");
    }
    if (auto fine = check_release_name(options.channel); !fine) {
      return with_context(fine.error(), "the channel \"" + options.channel + "\" cannot be signed");
    }
    if (options.expires_after && options.expires_after->count() <= 0) {
      return fail("a release's expiry must lie after its publication");
    }
  }
  if (!Chunker::valid_average(options.chunk_size)) {
    return fail("chunk size " + std::to_string(options.chunk_size) + " is out of range (" +
                std::to_string(Chunker::kMinAverage) + " to " +
                std::to_string(Chunker::kMaxAverage) + " bytes)");
  }
  return {};
}

// The store's current release of the platform, as far as the new one depends on it.
struct CurrentRelease {
  // latest.json's bytes (none when there is no release yet): the new release must not go below
  // it, and it starts the store's history of releases when that has none yet.
  std::optional<std::string> text;
  // Its manifest when its version is the new one's: only the same contents may be published again.
  std::optional<Manifest> same_version;
};

Result<CurrentRelease> read_current(const PublishOptions& options, const fs::path& latest) {
  CurrentRelease current;
  if (platform::exists(latest)) {
    auto text = platform::read_file(latest);
    if (text) {
      current.text = std::move(*text);
    } else if (!options.allow_downgrade) {
      return with_context(text.error(), "reading the current release " + latest.string());
    }
  }
  if (auto checked = check_against_store(options, latest, current.text, current.same_version);
      !checked) {
    return std::unexpected(checked.error());
  }
  return current;
}

// The build folder and the store as absolute paths, and the store's place inside the build (empty
// when it lies outside), which the scan leaves out.
struct Folders {
  fs::path input;
  fs::path store;
  std::string skip;
};

Result<Folders> resolve_folders(const PublishOptions& options) {
  std::error_code ec;
  const fs::file_status input_status = fs::status(options.input, ec);
  if (input_status.type() == fs::file_type::not_found) {
    return fail("build folder " + options.input.string() + " does not exist");
  }
  if (ec) return from_error_code(ec, "reading build folder " + options.input.string());
  if (input_status.type() != fs::file_type::directory) {
    return fail("build folder " + options.input.string() + " is not a folder");
  }
  Folders folders;
  folders.input = fs::canonical(options.input, ec);
  if (ec) return from_error_code(ec, "reading build folder " + options.input.string());

  // The store may not exist yet; nothing is created before the build has been checked.
  folders.store = fs::weakly_canonical(options.output, ec);
  if (ec) return from_error_code(ec, "reading store folder " + options.output.string());
  if (const fs::path inside = folders.store.lexically_relative(folders.input); !inside.empty()) {
    std::string& skip = folders.skip;
    skip = inside.generic_string();
    if (skip == ".") return fail("the store folder must not be the build folder");
    if (skip == ".." || skip.starts_with("../")) skip.clear();
  }
  return folders;
}

// Refuses a launch program that is not a file of the build (`sources`, in the scan's order) or,
// where files have executable bits, not executable.
Status check_launch(const PublishOptions& options, const std::vector<SourceFile>& sources) {
  const bool launch_found =
      std::binary_search(sources.begin(), sources.end(), SourceFile{options.launch, {}, false},
                         [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
  if (!launch_found) {
    return fail("the launch program " + options.launch + " is not a file of the build");
  }
#ifndef _WIN32  // Windows files have no executable bit; anything there can be started
  const auto launch_file =
      std::lower_bound(sources.begin(), sources.end(), options.launch,
                       [](const SourceFile& a, const std::string& rel) { return a.rel < rel; });
  if (!launch_file->exec) {
    return fail("the launch program " + options.launch +
                " is not executable; players could not start it (chmod +x it in the build)");
  }
#endif
  return {};
}

// The pack index that an earlier publish of the manifest `text` wrote under its digest, when it
// reads and every pack it names still lies whole in the store: the same manifest published again
// keeps its index and needs no new packs. An error otherwise (the packs are then planned anew).
Result<std::string> kept_pack_index(const fs::path& store, const std::string& platform,
                                    const std::string& text) {
  auto packed = platform::read_file(
      store / store_layout::release_pack_index(platform, detail::blake3_hex(text)));
  if (!packed) return std::unexpected(std::move(packed.error()));
  auto bytes = unzstd(*packed, store_limits::kMaxPackIndexBytes);
  if (!bytes) return bytes;
  auto index = detail::parse_pack_index(*bytes);
  if (!index) return std::unexpected(std::move(index.error()));
  for (const detail::PackFile& pack : index->packs) {
    auto size = platform::file_size(store / detail::pack_path(pack.digest));
    if (!size || *size != pack.size) return fail("a pack it names is missing");
  }
  return bytes;
}

// Where one publish writes the files of its platform, and the tag of its temporary names.
struct PlatformFiles {
  fs::path store;
  fs::path dir;       // STORE/<platform>
  fs::path releases;  // STORE/<platform>/releases
  std::string platform;
  std::string tag;

  fs::path at(const std::string& rel) const { return store / rel; }
  // Writes `bytes` at `target` (a file of the platform's folders) under a temporary name, flushed
  // and renamed into place; the name's durability is the caller's.
  Status write(const fs::path& target, std::string_view bytes) const {
    const fs::path temp =
        target.parent_path() / ("." + target.filename().string() + "." + tag + ".tmp");
    if (auto written = platform::replace_durably(temp, target, bytes.data(), bytes.size());
        !written) {
      return with_context(written.error(), "writing " + target.string());
    }
    return {};
  }
  // As `write`, unless `target` already holds exactly these bytes: a republished release changes
  // nothing that a server or a cache may have.
  Status write_if_different(const fs::path& target, std::string_view bytes) const {
    if (auto now = platform::read_file(target); now && *now == bytes) return {};
    return write(target, bytes);
  }
  // Makes the names written so far durable: the releases folder, the platform's folder (which
  // may hold a new releases folder) and the store (which may hold a new platform folder).
  Status sync(const std::string& what) const {
    for (const fs::path& folder : {releases, dir, store}) {
      if (auto synced = platform::sync_dir(folder); !synced) {
        return with_context(synced.error(), "writing " + what);
      }
    }
    return {};
  }
};

// The manifest's modification time tells `prune` the order in which releases were published;
// a release published again becomes the latest.
Status mark_published(const fs::path& copy, std::optional<fs::file_time_type> when = {}) {
  std::error_code ec;
  fs::last_write_time(copy, when.value_or(fs::file_time_type::clock::now()), ec);
  if (ec) return from_error_code(ec, "marking " + copy.string() + " as published");
  return {};
}

// Writes what belongs to the manifest `text` under its digest D, in the order that keeps every
// manifest a reader can get whole: its pack index (`index`), its signature, its copy; then the
// files that launchers of before the releases folder read (packs.idx, latest.json.minisig), then
// latest.json.gz and latest.json. Files named by D never change once written: a cache may keep
// them for any time. `current` is the store's latest.json as it was (empty when there was none).
Status write_release(const PublishOptions& options, const PlatformFiles& files,
                     const std::string& text, const std::string& index,
                     const std::optional<std::string>& current) {
  const std::string digest = detail::blake3_hex(text);
  const std::string& platform = files.platform;
  const fs::path latest = files.at(store_layout::manifest(platform));
  auto gz = gzip(text);
  if (!gz) return with_context(gz.error(), "writing " + latest.string());
  if (auto made = platform::create_dirs(files.releases); !made) {
    return with_context(made.error(), "writing " + files.releases.string());
  }

  // A store published before the releases folder existed: its current release starts the
  // history, published when its latest.json was.
  const bool republished = current && detail::blake3_hex(*current) == digest;
  if (current && !republished) {
    const fs::path copy =
        files.at(store_layout::release_manifest(platform, detail::blake3_hex(*current)));
    if (!platform::exists(copy)) {
      auto current_gz = gzip(*current);
      if (!current_gz) return with_context(current_gz.error(), "writing " + copy.string());
      if (auto written = files.write(copy, *current_gz); !written) return written;
      std::error_code ec;
      const auto when = fs::last_write_time(latest, ec);
      if (!ec) {
        if (auto marked = mark_published(copy, when); !marked) return marked;
      }
    }
  }

  // Written once; only one that no longer reads as this index (damaged, or naming packs that are
  // gone, so that the packs were planned anew) is replaced.
  const fs::path pack_index = files.at(store_layout::release_pack_index(platform, digest));
  const auto written_before = platform::read_file(pack_index);
  const auto unpacked = written_before
                            ? unzstd(*written_before, store_limits::kMaxPackIndexBytes)
                            : Result<std::string>(fail("none"));
  if (!unpacked || *unpacked != index) {
    auto packed = zstd_frame(index);
    if (!packed) return with_context(packed.error(), "writing " + pack_index.string());
    if (auto written = files.write(pack_index, *packed); !written) return written;
  }

  // The signature of a release published again as the current one stays as it is. Any other
  // manifest is signed now: a release published anew after others (a rollback to it) needs a
  // signature newer than theirs, so its earlier one is replaced.
  const fs::path legacy_signature = files.at(store_layout::manifest_signature(platform));
  std::optional<std::string> signature;
  if (options.sign) {
    const fs::path named = files.at(store_layout::release_signature(platform, digest));
    if (auto kept = republished ? platform::read_file(named) : Result<std::string>(fail("new"))) {
      signature = std::move(*kept);
    } else {
      auto made = sign_release(options, legacy_signature, text);
      if (!made) return std::unexpected(std::move(made.error()));
      signature = std::move(*made);
      if (auto written = files.write(named, *signature); !written) return written;
    }
  }

  const fs::path copy = files.at(store_layout::release_manifest(platform, digest));
  if (platform::exists(copy)) {
    if (auto marked = mark_published(copy); !marked) return marked;
  } else if (auto written = files.write(copy, *gz); !written) {
    return written;
  }
  if (auto synced = files.sync(latest.string()); !synced) return synced;

  if (auto written = files.write_if_different(files.at(store_layout::pack_index(platform)), index);
      !written) {
    return written;
  }
  if (signature) {
    if (auto written = files.write_if_different(legacy_signature, *signature); !written) {
      return written;
    }
  } else if (platform::exists(legacy_signature)) {
    // Launchers that read it would take it for the new manifest's and refuse that.
    if (auto removed = platform::remove_file(legacy_signature); !removed) {
      return with_context(removed.error(), "removing " + legacy_signature.string());
    }
  }
  // The gzip twin, for servers that send a file's precompressed twin to clients that accept it: a
  // large game's manifest is most of a small update's bytes. It goes first, so that it is never
  // older than the plain file; until the plain file follows, either copy names only durable
  // objects, so a reader of either gets a release it can install.
  if (auto written = files.write_if_different(files.dir / store_layout::kManifestGzipName, *gz);
      !written) {
    return written;
  }
  if (auto written = files.write_if_different(latest, text); !written) return written;
  return files.sync(latest.string());
}

// The whole flow, in the order the crash safety needs: every check before anything is written,
// then the chunk objects, the packs and their index, the signature and the manifests.
Result<PublishSummary> publish_unguarded(const PublishOptions& options,
                                         const std::function<void(std::string_view)>& note) {
  // Everything that can be refused without reading the build, so that a refusal comes at once.
  if (auto checked = check_options(options); !checked) return std::unexpected(checked.error());
  auto folders = resolve_folders(options);
  if (!folders) return std::unexpected(std::move(folders.error()));
  const fs::path& input = folders->input;
  const fs::path& store = folders->store;
  const fs::path platform_dir = store / options.platform;
  const fs::path latest = platform_dir / store_layout::kManifestName;
  if (auto current = read_current(options, latest); !current) {
    return std::unexpected(std::move(current.error()));
  }

  // The store is ours alone from here on; it may have changed while another run held it.
  if (auto made = platform::create_dirs(store); !made) {
    return with_context(made.error(), "creating store folder " + options.output.string());
  }
  auto lock = lock_store(store, note);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto current = read_current(options, latest);
  if (!current) return std::unexpected(std::move(current.error()));
  const std::optional<std::string>& current_text = current->text;
  const std::optional<Manifest>& same_version = current->same_version;

  auto sources = scan_build(input, folders->skip);
  if (!sources) return with_context(sources.error(), "scanning " + options.input.string());
  if (auto launchable = check_launch(options, *sources); !launchable) {
    return std::unexpected(std::move(launchable.error()));
  }
  if (note) note("found " + std::to_string(sources->size()) + " files in " + input.string());
  auto size = size_build(options, *sources);
  if (!size) return std::unexpected(std::move(size.error()));
  if (auto fits = check_manifest_size(size->least_manifest, true, sources->size()); !fits) {
    return std::unexpected(std::move(fits.error()));
  }

  const std::string tag = temp_tag();
  auto stored = run_chunk_pipeline(options, store, *sources, tag, size->bytes);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const Manifest& manifest = stored->manifest;
  const PublishSummary& summary = stored->summary;
  // Republishing the same build under its version changes nothing; other contents under the same
  // version would reach only the players who have not updated yet.
  if (same_version && *same_version != manifest) {
    return fail("version " + options.version + " is already the store's current release (" +
                latest.string() +
                ") with other contents; publish a higher version, or pass --allow-downgrade to "
                "replace it");
  }
  if (note) {
    note("stored " + std::to_string(summary.new_chunks) + " new chunk objects (" +
         std::to_string(summary.added_bytes) + " bytes) for " + std::to_string(summary.chunks) +
         " chunks");
  }

  // Nothing a client reads has been written yet (chunk objects are only ever named by a manifest).
  const std::string text = serialize_manifest(manifest);
  if (auto fits = check_manifest_size(text.size(), false, manifest.files.size()); !fits) {
    return std::unexpected(std::move(fits.error()));
  }

  std::optional<PhaseProgress> writing;
  std::uint64_t writing_done = 0;
  Result<std::string> index = kept_pack_index(store, options.platform, text);
  if (!index) {
    index = write_packs(store, options.platform, release_objects(manifest),
                        stored->small_objects, tag, [&](std::uint64_t done, std::uint64_t total) {
                          if (!writing) writing.emplace(options, PublishPhase::writing, total);
                          writing->advance(done - writing_done);
                          writing_done = done;
                        });
  }
  if (!index) return std::unexpected(std::move(index.error()));
  if (!writing) writing.emplace(options, PublishPhase::writing, 0);
  stored->small_objects = {};  // the packs have them now
  if (note) note("wrote the packs");

  const PlatformFiles files{store, platform_dir, platform_dir / store_layout::kReleasesFolder,
                            options.platform, tag};
  if (auto written = write_release(options, files, text, *index, current_text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (note && options.sign) note("signed the release");
  if (writing) writing->finish();
  if (note) note("wrote " + latest.string());
  return summary;
}

}  // namespace

std::string_view publish_phase_name(PublishPhase phase) {
  switch (phase) {
    case PublishPhase::reading:
      return "reading";
    case PublishPhase::chunking:
      return "chunking";
    case PublishPhase::writing:
      return "writing";
  }
  return "?";
}

PhaseProgress::PhaseProgress(const PublishOptions& options, PublishPhase phase,
                             std::uint64_t total, std::uint64_t min_step)
    : progress_(options.progress),
      phase_(phase),
      total_(total),
      step_(std::max<std::uint64_t>({total / 256, min_step, 1})) {
  report();
}

void PhaseProgress::advance(std::uint64_t count) {
  done_ += count;
  if (done_ - reported_ >= step_ && done_ < total_) report();
}

void PhaseProgress::finish() {
  total_ = std::max(total_, done_);
  done_ = total_;
  report();
}

void PhaseProgress::report() {
  reported_ = done_;
  if (progress_) progress_({phase_, done_, std::max(total_, done_)});
}

Result<std::string> gzip(std::string_view bytes) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip wrapper, whose header zlib writes with no name and time 0, so
  // the same manifest always gives the same file.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return fail("gzip: cannot start the compressor");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return fail("gzip: the manifest did not fit its bound");
  return out;
}

Status check_before_build(const PublishOptions& options) {
  try {
    if (auto checked = check_options(options); !checked) return checked;
    auto folders = resolve_folders(options);
    if (!folders) return std::unexpected(std::move(folders.error()));
    const fs::path latest = folders->store / options.platform / store_layout::kManifestName;
    if (auto current = read_current(options, latest); !current) {
      return std::unexpected(std::move(current.error()));
    }
    return {};
  } catch (const std::exception& e) {
    return fail(std::string("publishing failed: ") + e.what());
  }
}

Result<PublishSummary> publish(const PublishOptions& options,
                               const std::function<void(std::string_view)>& note) {
  try {
    return publish_unguarded(options, note);
  } catch (const std::exception& e) {
    return fail(std::string("publishing failed: ") + e.what());
  }
}

}  // namespace wrenpatch::publisher
