// Cutting a build's files into chunks and storing each distinct chunk once as a zstd object.
//
// The pipeline runs in three stages on the oneTBB pool:
//   1. read (serial, in order): streams the files one after another through a bounded buffer,
//      cuts chunks and hashes each whole file incrementally;
//   2. store (parallel): hashes each chunk and, for the first occurrence of a hash that the store
//      does not hold yet, compresses it and writes its object;
//   3. collect (serial, in order): appends the chunk to its file's entry.
// The number of chunks in flight is bounded, so memory stays proportional to the chunk size, never
// to a file's size. The compressed bytes of the small objects it writes, which go into packs next,
// are kept as well, up to a fixed budget (kSmallObjectsBudget), so that the packs need not read
// them back from the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "build_scan.hpp"
#include "packs.hpp"
#include "publish.hpp"
#include "wrenpatch/error.hpp"
#include "wrenpatch/manifest.hpp"

namespace wrenpatch::publisher {

// Most bytes (objects plus a fixed allowance per object) that the pipeline keeps of the small
// objects it writes; further objects are left for the packs to read from the store.
inline constexpr std::size_t kSmallObjectsBudget = std::size_t{256} << 20;

struct PipelineResult {
  Manifest manifest;  // version, platform, launch, and every file with its chunks
  PublishSummary summary;
  // Pack-bound objects this run compressed and wrote, within kSmallObjectsBudget.
  ObjectBytes small_objects;
};

// Stores every chunk of `sources` (in order) in `store`, whose folder exists, and describes them.
// Objects are written durably under temporary names that carry `temp_tag`; the folders of new
// objects are flushed before this returns. Failure: the first error, naming the file or object;
// objects already written stay (they are complete). `options.progress` is told the chunking
// phase: the bytes of the files whose chunks are stored, of `total_bytes` (the build's size as it
// was measured before).
Result<PipelineResult> run_chunk_pipeline(const PublishOptions& options,
                                          const std::filesystem::path& store,
                                          const std::vector<SourceFile>& sources,
                                          const std::string& temp_tag,
                                          std::uint64_t total_bytes = 0);

// Every chunk of every file of `manifest`, in order, as the packs see them (plan_packs,
// write_packs); the hashes point into `manifest`, which must outlive the list.
std::vector<ReleaseObject> release_objects(const Manifest& manifest);

}  // namespace wrenpatch::publisher
