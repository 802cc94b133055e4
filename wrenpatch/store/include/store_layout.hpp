// Where things lie in a content store, as '/'-separated paths relative to its root: the engine puts
// the content base URL and a '/' in front, the publisher the store folder. Nothing else spells
// these names out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenpatch::store_layout {

// The folder of the chunk objects, each named by its chunk's hash.
inline constexpr std::string_view kChunksFolder = "chunks";
// A platform's release manifest and its gzip twin, inside the platform's folder.
inline constexpr std::string_view kManifestName = "latest.json";
inline constexpr std::string_view kManifestGzipName = "latest.json.gz";
// The manifest's signature (see wrenpatch/release_signature.hpp), beside it.
inline constexpr std::string_view kManifestSignatureName = "latest.json.minisig";
// A platform's pack index, inside the platform's folder.
inline constexpr std::string_view kPackIndexName = "packs.idx";
// The folder of the pack files, each named by its digest.
inline constexpr std::string_view kPacksFolder = "packs";
// The folder of the delta objects (see delta_index.hpp), each named by the digest of its own bytes
// (not of the chunk it makes), so that two deltas of one chunk from different bases never share a
// name.
inline constexpr std::string_view kDeltasFolder = "deltas";
// The store's lock, held by a publish or prune for its whole run and by an upload while it copies
// the store (see the publisher's store_lock.hpp). Its name starts with a dot, like every name in a
// store that a server need not serve.
inline constexpr std::string_view kStoreLockName = ".lock";
// A platform's folder of what belongs to one manifest: each file there is named by the digest (see
// `release_name`) of the exact latest.json bytes it belongs to, so it never changes once written.
// A cache that keeps a platform's latest.json for any time can therefore never pair it with
// another release's signature or pack index: a client fetches the manifest, then what its digest
// names. Only latest.json and latest.json.gz are ever replaced in a store.
inline constexpr std::string_view kReleasesFolder = "releases";
// The endings of the files in kReleasesFolder: the manifest's signature, its pack index and its
// delta index (each zstd-compressed, one frame that states its size), and a copy of the manifest
// itself (gzip-compressed, one member), which is the store's history of releases.
inline constexpr std::string_view kReleaseSignatureSuffix = ".minisig";
inline constexpr std::string_view kReleasePackIndexSuffix = ".packs.zst";
inline constexpr std::string_view kReleaseDeltaIndexSuffix = ".deltas.zst";
inline constexpr std::string_view kReleaseManifestSuffix = ".json.gz";

namespace detail {
// "<folder>/<first two characters of name>/<name>": objects are spread over 256 folders.
inline std::string fanned_out(std::string_view folder, std::string_view name) {
  std::string path(folder);
  path += '/';
  path += name.substr(0, 2);
  path += '/';
  path += name;
  return path;
}
inline std::string in_platform(std::string_view platform, std::string_view name) {
  std::string path(platform);
  path += '/';
  path += name;
  return path;
}
}  // namespace detail

// Objects are spread over this many folders, named by the first two (lowercase hex) characters of
// the objects' names.
inline constexpr std::size_t kFanOut = 256;

// The number (0 to 255) of the folder that holds the object named `hex_name`: its first two hex
// digits.
inline std::size_t fan_out_of(std::string_view hex_name) {
  const auto digit = [](char c) {
    return static_cast<std::size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  return digit(hex_name[0]) * 16 + digit(hex_name[1]);
}

// "chunks/<xx>", the folder number `fan_out` (0 to 255) of the chunk objects.
inline std::string chunk_folder(std::size_t fan_out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string path(kChunksFolder);
  path += '/';
  path += kDigits[(fan_out >> 4) & 0xf];
  path += kDigits[fan_out & 0xf];
  return path;
}

// "chunks/<xx>/<hash>"
inline std::string chunk_object(std::string_view hash) {
  return detail::fanned_out(kChunksFolder, hash);
}
// "packs/<xx>/<hex digest>"
inline std::string pack(std::string_view hex_digest) {
  return detail::fanned_out(kPacksFolder, hex_digest);
}
// "deltas/<xx>/<hex digest>"
inline std::string delta_object(std::string_view hex_digest) {
  return detail::fanned_out(kDeltasFolder, hex_digest);
}
// "<platform>/latest.json"
inline std::string manifest(std::string_view platform) {
  return detail::in_platform(platform, kManifestName);
}
// "<platform>/latest.json.minisig"
inline std::string manifest_signature(std::string_view platform) {
  return detail::in_platform(platform, kManifestSignatureName);
}
// "<platform>/packs.idx"
inline std::string pack_index(std::string_view platform) {
  return detail::in_platform(platform, kPackIndexName);
}

namespace detail {
inline std::string in_releases(std::string_view platform, std::string_view manifest_digest,
                               std::string_view suffix) {
  std::string path(platform);
  path += '/';
  path += kReleasesFolder;
  path += '/';
  path += manifest_digest;
  path += suffix;
  return path;
}
}  // namespace detail

// The name of what belongs to a manifest: the BLAKE3 digest of its exact bytes (as served, after
// any transfer encoding is undone), 64 lowercase hex digits (digest.hpp's `blake3_hex`).
// "<platform>/releases/<manifest digest>.minisig"
inline std::string release_signature(std::string_view platform, std::string_view manifest_digest) {
  return detail::in_releases(platform, manifest_digest, kReleaseSignatureSuffix);
}
// "<platform>/releases/<manifest digest>.packs.zst"
inline std::string release_pack_index(std::string_view platform,
                                      std::string_view manifest_digest) {
  return detail::in_releases(platform, manifest_digest, kReleasePackIndexSuffix);
}
// "<platform>/releases/<manifest digest>.deltas.zst"
inline std::string release_delta_index(std::string_view platform,
                                       std::string_view manifest_digest) {
  return detail::in_releases(platform, manifest_digest, kReleaseDeltaIndexSuffix);
}
// "<platform>/releases/<manifest digest>.json.gz"
inline std::string release_manifest(std::string_view platform, std::string_view manifest_digest) {
  return detail::in_releases(platform, manifest_digest, kReleaseManifestSuffix);
}

}  // namespace wrenpatch::store_layout
