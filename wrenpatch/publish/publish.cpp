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
#include "digest.hpp"
#include "error_context.hpp"
#include "packs.hpp"
#include "platform/file.hpp"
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

// The fewest bytes the manifest of `sources` can take: every file with its path and digest and
// the fewest chunks its length allows. Known before any chunking, so that a build whose manifest
// no client could read is refused before anything is written.
Result<std::uint64_t> least_manifest_size(const PublishOptions& options,
                                          const std::vector<SourceFile>& sources) {
  const std::string digest(64, '0');
  Manifest least{options.version, options.platform, options.launch, {}};
  least.files.reserve(sources.size());
  for (const SourceFile& source : sources) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(source.full, ec);
    if (ec) return from_error_code(ec, "reading " + source.full.string());
    FileEntry entry{source.rel, size, digest, source.exec, {}};
    for (std::uint64_t left = size; left > 0;) {
      const auto length =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(left, Chunker::kMaxLength));
      entry.chunks.push_back({digest, length, 1});
      left -= length;
    }
    least.files.push_back(std::move(entry));
  }
  return serialize_manifest(least).size();
}

// Temporary names carry a random tag, so concurrent publishes never share one.
std::string temp_tag() {
  std::random_device random;
  std::uint8_t tag[8];
  for (auto& byte : tag) byte = static_cast<std::uint8_t>(random());
  return detail::to_hex(tag, sizeof tag);
}

// The signature file of the release whose manifest is `text` (`options.sign`), written as
// <platform>/latest.json.minisig; without a signer, an earlier release's signature is removed, as
// it no longer belongs to the manifest.
Status write_signature(const PublishOptions& options, const fs::path& platform_dir,
                       const std::string& text, const std::string& nonce) {
  const fs::path target = platform_dir / store_layout::kManifestSignatureName;
  const std::string context = "writing " + target.string();
  if (!options.sign) {
    if (platform::exists(target)) {
      if (auto removed = platform::remove_file(target); !removed) {
        return with_context(removed.error(), "removing " + target.string());
      }
    }
    return {};
  }
  std::uint64_t time = static_cast<std::uint64_t>(
      std::max<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count(),
                          0));
  // The store's current signature (read, not verified: the store is the publisher's own).
  if (auto current = platform::read_file(target)) {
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
  const fs::path temp = platform_dir / (".latest.json.minisig." + nonce + ".tmp");
  if (auto written = platform::replace_durably(temp, target, file->data(), file->size());
      !written) {
    return with_context(written.error(), context);
  }
  return {};
}

std::string version_rule() {
  return "a version is numbers separated by dots, such as 1.2.0 (1.2 and 2 also do), optionally "
         "with a pre-release such as 1.2.0-beta.1";
}

// Refuses a version below the store's current release, or equal to it unless the release is the
// same (checked once the new manifest exists). Sets `current` to the store's manifest when its
// version is the same as the new one.
Status check_against_store(const PublishOptions& options, const fs::path& latest,
                           std::optional<Manifest>& current) {
  if (options.allow_downgrade || !platform::exists(latest)) return {};
  const std::string advice = "; pass --allow-downgrade to publish over it anyway";
  auto text = platform::read_file(latest);
  if (!text) return with_context(text.error(), "reading the current release " + latest.string());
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

// Writes the manifest `text` as <platform>/latest.json.gz and then as `latest`, each durably, and
// makes their names durable, the platform's folder's own included.
Status write_manifests(const fs::path& store, const fs::path& platform_dir, const fs::path& latest,
                       const std::string& text, const std::string& tag) {
  // The gzip copy, for servers that send a file's precompressed twin to clients that accept it: a
  // large game's manifest is most of a small update's bytes. It goes first, so that it is never
  // older than the plain file; until the plain file follows, either copy names only durable
  // objects, so a reader of either gets a release it can install.
  const fs::path latest_gz = platform_dir / store_layout::kManifestGzipName;
  auto gz = gzip(text);
  if (!gz) return with_context(gz.error(), "writing " + latest_gz.string());
  const fs::path temp_gz = platform_dir / (".latest.json.gz." + tag + ".tmp");
  if (auto written = platform::replace_durably(temp_gz, latest_gz, gz->data(), gz->size());
      !written) {
    return with_context(written.error(), "writing " + latest_gz.string());
  }
  const std::string context = "writing " + latest.string();
  const fs::path temp = platform_dir / (".latest.json." + tag + ".tmp");
  if (auto written = platform::replace_durably(temp, latest, text.data(), text.size()); !written) {
    return with_context(written.error(), context);
  }
  if (auto synced = platform::sync_dir(platform_dir); !synced) {
    return with_context(synced.error(), context);
  }
  // The platform's folder may be new: the release is durable once its name is.
  if (auto synced = platform::sync_dir(store); !synced) {
    return with_context(synced.error(), context);
  }
  return {};
}

// The whole flow, in the order the crash safety needs: every check before anything is written,
// then the chunk objects, the packs and their index, the signature and the manifests.
Result<PublishSummary> publish_unguarded(const PublishOptions& options,
                                         const std::function<void(std::string_view)>& note) {
  if (auto checked = check_options(options); !checked) return std::unexpected(checked.error());
  auto folders = resolve_folders(options);
  if (!folders) return std::unexpected(std::move(folders.error()));
  const fs::path& input = folders->input;
  const fs::path& store = folders->store;

  auto sources = scan_build(input, folders->skip);
  if (!sources) return with_context(sources.error(), "scanning " + options.input.string());
  if (auto launchable = check_launch(options, *sources); !launchable) {
    return std::unexpected(std::move(launchable.error()));
  }
  if (note) note("found " + std::to_string(sources->size()) + " files in " + input.string());
  auto least = least_manifest_size(options, *sources);
  if (!least) return std::unexpected(std::move(least.error()));
  if (auto fits = check_manifest_size(*least, true, sources->size()); !fits) {
    return std::unexpected(std::move(fits.error()));
  }

  const fs::path platform_dir = store / options.platform;
  const fs::path latest = platform_dir / store_layout::kManifestName;
  std::optional<Manifest> same_version;
  if (auto checked = check_against_store(options, latest, same_version); !checked) {
    return std::unexpected(checked.error());
  }

  if (auto made = platform::create_dirs(store); !made) {
    return with_context(made.error(), "creating store folder " + options.output.string());
  }

  const std::string tag = temp_tag();
  auto stored = run_chunk_pipeline(options, store, *sources, tag);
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

  if (auto packed = write_packs(store, options.platform, release_objects(manifest),
                                stored->small_objects, tag);
      !packed) {
    return std::unexpected(std::move(packed.error()));
  }
  stored->small_objects = {};  // the packs have them now
  if (note) note("wrote the pack index");

  if (auto made = platform::create_dirs(platform_dir); !made) {
    return with_context(made.error(), "writing " + latest.string());
  }
  if (auto signed_ok = write_signature(options, platform_dir, text, tag); !signed_ok) {
    return std::unexpected(std::move(signed_ok.error()));
  }
  if (note && options.sign) note("signed the release");
  if (auto written = write_manifests(store, platform_dir, latest, text, tag); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (note) note("wrote " + latest.string());
  return summary;
}

}  // namespace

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

Result<PublishSummary> publish(const PublishOptions& options,
                               const std::function<void(std::string_view)>& note) {
  try {
    return publish_unguarded(options, note);
  } catch (const std::exception& e) {
    return fail(std::string("publishing failed: ") + e.what());
  }
}

}  // namespace wrenpatch::publisher
