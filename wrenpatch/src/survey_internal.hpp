// The survey as the engine's own steps use it: with the installed record read by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fetched_manifest.hpp"
#include "platform/file.hpp"
#include "wrenpatch/survey.hpp"

namespace wrenpatch {

// The survey's stages, for the download and the update (and their tests and benchmarks).

// Where a chunk's unpacked bytes already lie in an installed file: the file (an index into
// `LocalChunkIndex::files`), the offset and the length.
struct LocalChunk {
  std::uint32_t file = 0;
  std::uint32_t size = 0;
  std::uint64_t offset = 0;
};

// Chunk hash -> one place on disk that holds the chunk's bytes. Each installed file's path is
// stored once, however many chunks it holds.
struct LocalChunkIndex {
  std::vector<std::filesystem::path> files;
  std::unordered_map<std::string, LocalChunk> chunks;

  bool empty() const { return chunks.empty(); }
  bool contains(const std::string& hash) const { return chunks.contains(hash); }
  const LocalChunk* find(const std::string& hash) const {
    const auto it = chunks.find(hash);
    return it == chunks.end() ? nullptr : &it->second;
  }
  const std::filesystem::path& path_of(const LocalChunk& chunk) const { return files[chunk.file]; }
};

// Chunk hash -> first place (in record order) where an installed file of the right size holds it.
// With `wanted`, only the chunks it accepts are indexed, and only the installed files holding one
// of them have their size queried. Of the files in `damaged` (record paths, as in `Plan`), a chunk
// is indexed only when its bytes there are read and still hash to it.
LocalChunkIndex build_local_chunk_index(
    const std::filesystem::path& game_dir, const std::optional<Manifest>& record,
    const std::function<bool(const std::string& hash)>& wanted = {},
    const std::vector<std::string>& damaged = {});

}  // namespace wrenpatch

namespace wrenpatch::detail {

// What the survey finds of one file of the new manifest.
struct FileCheck {
  bool current = false;     // the contents are what the entry lists
  bool needs_exec = false;  // current and marked `exec`, but the owner may not run it
  // The installed file has its recorded size but not the recorded contents (full check only):
  // its chunk places cannot be trusted.
  bool damaged = false;
};
// The check of one entry of the new manifest against the disk. `record` is the installed record's
// path index, or null when there is none. With `full_check` the file is hashed (a stop request
// meanwhile makes it not current); without, its size and the record decide.
FileCheck check_file(const std::filesystem::path& game_dir, const FileEntry& entry,
                     const PathIndex* record, bool full_check, const std::stop_token& stop = {});

// The installed record (nothing when there is none) and, when the survey will be the normal one
// (a record, no marker, no repair), the size and executable bit of each of its files on disk, in
// record order (nothing for a file that cannot be queried). Made while the manifest is on its way,
// so that the survey then needs no query of the disk at all.
struct InstalledState {
  std::optional<Manifest> record;
  std::vector<std::optional<platform::FileInfo>> sizes;  // empty when not queried
};
InstalledState read_installed_state(const std::filesystem::path& game_dir, bool repair);

// `survey` with `record` as the installed record (nothing when there is none). `count_download`
// false leaves `download_total` at 0. With `sizes` (from `read_installed_state`), files are not
// queried again.
Plan survey_with_record(const Patcher& patcher, const Manifest& manifest,
                        const std::optional<Manifest>& record, bool repair,
                        const ProgressFn& progress, bool count_download,
                        const std::vector<std::optional<platform::FileInfo>>* sizes = nullptr);

// What `fetch_signed_manifest` hands on: the manifest, its signature file when the patcher has a
// content key (empty without one), and the digest of its bytes, which names the files of the
// store that belong to it (store_layout.hpp).
// `unkept` describes the bytes when they could not be kept for the next fetch's conditional
// request (a first install has no engine folder yet): the update keeps them once it made one.
struct SignedManifest {
  Manifest manifest;
  std::string signature;
  std::string digest;
  std::optional<KeptManifest> unkept;
};
// `fetch_manifest`, with the signature and the digest.
Result<SignedManifest> fetch_signed_manifest(const Patcher& patcher, std::string_view platform);

}  // namespace wrenpatch::detail
