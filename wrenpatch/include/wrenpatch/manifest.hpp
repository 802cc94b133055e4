// The release manifest, the installed record, and their JSON form.
//
// A `Manifest` describes one release: every file with its size, BLAKE3 hash and the
// content-addressed chunks it is assembled from. The installed record is the manifest of the
// release last applied completely, stored as `.wren/installed.json` in the game folder (where the
// engine keeps its own things: wrenpatch/game_layout.hpp).
// All types are plain values; all functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store_limits.hpp"
#include "wrenpatch/error.hpp"
#include "wrenpatch/game_layout.hpp"

namespace wrenpatch {

struct Chunk {
  std::string hash;          // BLAKE3 of the unpacked bytes, 64 lowercase hex digits
  std::uint32_t size = 0;    // unpacked length
  std::uint32_t packed = 0;  // length of the compressed object on the content server
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

struct FileEntry {
  std::string path;  // relative to the game folder, '/'-separated UTF-8
  std::uint64_t size = 0;
  std::string hash;  // BLAKE3 of the whole file, 64 lowercase hex digits
  bool exec = false;
  std::vector<Chunk> chunks;  // in file order; offsets are running sums of `size`
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// The release's delta index (`<platform>/releases/<manifest digest>.deltas.zst` in the store): the
// manifest states the digest and length of the unpacked index, so that the manifest's signature
// covers the index too and a client uses no index but the one published with the release.
struct DeltaIndexRef {
  std::string digest;      // BLAKE3 of the unpacked index, 64 hexadecimal digits
  std::uint64_t size = 0;  // length of the unpacked index
  friend bool operator==(const DeltaIndexRef&, const DeltaIndexRef&) = default;
};

struct Manifest {
  std::string version;
  std::string platform;
  std::string launch;  // relative path of the program to start
  std::vector<FileEntry> files;
  std::optional<DeltaIndexRef> deltas;  // only in a release published with deltas
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The largest delta index a manifest may state (the store's limit, store_limits.hpp).
inline constexpr std::uint64_t kMaxDeltaIndexBytes = store_limits::kMaxDeltaIndexBytes;

// The largest unpacked chunk a manifest may declare (the store's limit, store_limits.hpp, which
// says why and checks that our publisher's chunks stay under it).
inline constexpr std::uint32_t kMaxChunkSize = store_limits::kMaxChunkSize;

// Parses a manifest or installed record. Strict: one JSON document (object or array form), no
// duplicate keys, unknown keys ignored at every level, exact integer ranges, valid UTF-8, only
// white space after the value. Also refuses unsafe paths (see `is_safe_relative_path`), two
// entries with one path, an entry whose path lies inside another entry's (a file cannot also be a
// folder), chunk sizes that do not add up to their file's size, chunks over `kMaxChunkSize`, and
// chunk hashes that are not 64 hexadecimal digits (they become part of a URL), and a `deltas`
// whose digest is not 64 hexadecimal digits or whose size is not 1 to `kMaxDeltaIndexBytes`. File
// hashes are kept as written: one that is not lowercase simply never matches. In the array form
// `deltas` is an optional fifth value. The error text names what was wrong;
// it is meant for logs and tests, not for players.
Result<Manifest> parse_manifest(std::string_view json);

// Spare room behind the text that lets `parse_manifest_buffer` read a document in place.
inline constexpr std::size_t kParsePadding = 64;

// `parse_manifest` of a whole buffer; when the string's capacity leaves `kParsePadding` bytes
// behind its text, the text is read in place instead of through a padded copy. Without
// `keep_chunks` the chunks are read and checked as usual but every file's list is left empty: a
// lighter manifest for comparing files only, never to be applied or written as a record.
Result<Manifest> parse_manifest_buffer(const std::string& text, bool keep_chunks = true);

// The exact compact form: keys in declaration order, `exec` only when true, `deltas` only when
// present (so a manifest without it is written as before it existed). Cannot fail.
std::string serialize_manifest(const Manifest& manifest);

// `.wren/installed.json` of the game folder, or nothing when it is missing, unreadable or invalid.
// Without `keep_chunks` the files' chunk lists are left empty (see `parse_manifest_buffer`).
std::optional<Manifest> read_installed(const std::filesystem::path& game_dir,
                                       bool keep_chunks = true);

// Creates `.wren` (and missing parents) and overwrites `installed.json` in one plain write.
// Errors are the operating system's text, without added context.
Status write_installed(const std::filesystem::path& game_dir, const Manifest& manifest);
// The same with the manifest already serialized (`serialize_manifest`).
Status write_installed_text(const std::filesystem::path& game_dir, std::string_view text);

// The game folder with `launch` appended.
std::filesystem::path launch_path(const std::filesystem::path& game_dir, const Manifest& manifest);

// Sum of `size` over the entries at the given indices (which must be in range).
std::uint64_t total_size(const Manifest& manifest, std::span<const std::size_t> indices);

// The first entry whose path equals `path` byte for byte, or null.
const FileEntry* find_file(const Manifest& manifest, std::string_view path);

// Constant-time lookup by path over one manifest, for passes over many entries. The manifest must
// outlive the index and stay unchanged. The first entry with a path wins.
class PathIndex {
 public:
  explicit PathIndex(const Manifest& manifest);
  const FileEntry* find(std::string_view path) const;

 private:
  const Manifest* manifest_;
  bool sorted_ = false;  // paths strictly increasing: binary search, no table
  std::unordered_map<std::string_view, std::size_t> by_path_;
};

// True when `path` is a safe relative path below the game folder: not empty, no root, no drive
// letter, no empty, "." or ".." component ('/' and '\\' both count as separators), and not
// `.wren` or anything inside it.
bool is_safe_relative_path(std::string_view path);

// The game folder joined with a manifest path (taken as UTF-8).
std::filesystem::path game_path(const std::filesystem::path& game_dir, std::string_view rel);

}  // namespace wrenpatch
