// Publishing a game build as a content store that any static HTTP server can serve.
//
// `publish` walks the build folder, cuts every file into content-defined chunks, stores each
// distinct chunk once as a zstd object at STORE/chunks/<first two hex digits>/<hash>, and then
// writes STORE/<platform>/latest.json describing the release. Objects the store already holds are
// never rewritten, so publishing a new release adds only the chunks that changed.
//
// Small chunk objects are also copied into pack files, `STORE/packs/xx/<digest>`, and
// STORE/<platform>/packs.idx says where each of the release's small objects lies in them, so that
// a client can fetch many neighbouring objects with one range request (see pack_index.hpp in the
// engine). Readers that know nothing of packs see the store exactly as before.
//
// Crash safety: every object, pack and index and the manifest are written under a temporary name,
// flushed to the disk and renamed into place; the packs come before their index, the index before
// latest.json, and latest.json last. An
// interrupted or failed publish therefore never leaves a half-written file under a final name nor
// a manifest whose chunks are missing; the store's previous latest.json stays as it was.
//
// Thread-safety: `publish` may be called from any thread; it runs its work on the process-wide
// oneTBB pool and blocks until done. Two publishes into one store at the same time do not corrupt
// objects (both write identical bytes), but the last one to finish decides latest.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"

namespace wrenpatch::publisher {

namespace fs = std::filesystem;

struct PublishOptions {
  fs::path input;        // the game build folder
  fs::path output;       // the content store (created if missing)
  std::string version;   // release label, not empty
  std::string launch;    // path of the program to start, as it appears in the manifest
  std::string platform;  // store folder of the manifest, one plain name such as "linux"
  int level = 19;        // zstd level, ZSTD_minCLevel() to ZSTD_maxCLevel()
  std::uint32_t chunk_size = 1 << 20;  // average chunk length, see Chunker for the bounds
};

struct PublishSummary {
  std::uint64_t files = 0;        // files in the release
  std::uint64_t bytes = 0;        // their total size
  std::uint64_t chunks = 0;       // chunk references in the manifest (repeats counted)
  std::uint64_t new_chunks = 0;   // objects this publish added to the store
  std::uint64_t added_bytes = 0;  // their total packed size
};

// Publishes `options.input` into `options.output`. The build folder is walked in byte-wise order
// of its '/'-separated relative paths; the engine folder `.wren` at its top and the store itself
// (when it lies inside the build) are left out. Symbolic links, special files, names that are not
// valid UTF-8 or not safe as release paths are refused, naming the path.
//
// Success: every chunk object is in the store and STORE/<platform>/latest.json holds the new
// release. Failure: an error naming the problem; latest.json is untouched, and objects already
// written stay (they are complete and may serve a later publish).
//
// `note`, when given, receives a few short progress lines, one call at a time.
Result<PublishSummary> publish(const PublishOptions& options,
                               const std::function<void(std::string_view)>& note = {});

}  // namespace wrenpatch::publisher
