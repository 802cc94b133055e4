// Publishing a game build as a content store that any static HTTP server can serve.
//
// `publish` walks the build folder, cuts every file into content-defined chunks, stores each
// distinct chunk once as a zstd object at STORE/chunks/<first two hex digits>/<hash>, and then
// writes STORE/<platform>/latest.json describing the release. Objects the store already holds are
// never rewritten, so publishing a new release adds only the chunks that changed.
//
// Small chunk objects are also copied into pack files, `STORE/packs/xx/<digest>`, and the
// release's pack index says where each of its small objects lies in them, so that a client can
// fetch many neighbouring objects with one range request (see pack_index.hpp in the store format).
// Readers that know nothing of packs see the store exactly as before.
//
// Only STORE/<platform>/latest.json and its gzip twin latest.json.gz (the same bytes
// gzip-compressed, for servers that send a precompressed twin to clients that accept gzip) ever
// change. What belongs to one manifest lies in STORE/<platform>/releases/, named by the digest D of
// the manifest's exact bytes (store_layout.hpp), and never changes once written, so a cache that
// keeps latest.json for a while can never pair it with another release's files:
//   <D>.packs.zst  the pack index, one zstd frame that states its length;
//   <D>.minisig    the signature over the manifest's bytes, for a signed release
//                  (`PublishOptions::sign`);
//   <D>.json.gz    a copy of the manifest (the bytes of latest.json.gz): the store's history of
//                  releases, ordered by the copies' modification times (`prune` reads them).
// Launchers from before the releases folder read STORE/<platform>/packs.idx and
// latest.json.minisig; both are still written, beside latest.json, for the current release.
// Publishing a manifest again (the same D) writes nothing that is already there and marks its copy
// as the latest published; a store whose current release has no copy yet gets one first, so its
// history starts there.
//
// Crash safety: every object, pack, index, signature and manifest is written under a temporary
// name, flushed to the disk and renamed into place, in this order: the chunk objects and packs,
// then <D>.packs.zst, <D>.minisig and <D>.json.gz (and their names made durable), then packs.idx
// and latest.json.minisig, then latest.json.gz, and latest.json last. At every moment each
// manifest a reader can get names only durable objects and has its pack index and signature under
// its digest. An interrupted or failed publish therefore never leaves a half-written file under a
// final name nor a manifest whose files are missing; the store's previous latest.json stays as it
// was (its gzip twin may already describe the new release, whose files are then all in place; the
// legacy signature may already be the new one, and launchers that read only that one refuse the
// old manifest until a publish completes).
//
// Thread-safety: `publish` may be called from any thread; it runs its work on the process-wide
// oneTBB pool and blocks until done. It holds the store's lock (store_lock.hpp) from before it
// reads the build to its end, so publishes into one store (of any platforms) and `prune` follow
// one another: a second one waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"
#include "wrenpatch/release_signature.hpp"

namespace wrenpatch::publisher {

namespace fs = std::filesystem;

// The stages of a publish, one after another:
//   reading   the build folder is walked and each file sized (counts files);
//   chunking  the files are cut into chunks and new chunks stored (counts the build's bytes);
//   writing   the packs are written (counts their bytes), then the release's files.
enum class PublishPhase : std::uint8_t { reading, chunking, writing };

// "reading", "chunking" or "writing".
std::string_view publish_phase_name(PublishPhase phase);

struct PublishProgress {
  PublishPhase phase = PublishPhase::reading;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const PublishProgress&, const PublishProgress&) = default;
};

struct PublishOptions {
  fs::path input;        // the game build folder
  fs::path output;       // the content store (created if missing)
  std::string version;   // release version, see wrenpatch/release_version.hpp
  std::string launch;    // path of the program to start, as it appears in the manifest
  std::string platform;  // store folder of the manifest, one plain name such as "linux"
  int level = 19;        // zstd level, ZSTD_minCLevel() to ZSTD_maxCLevel()
  std::uint32_t chunk_size = 1 << 20;  // average chunk length, see Chunker for the bounds
  // Lets the version be lower than the store's current release of the platform, or equal to it
  // with other contents. Without it such a publish is refused: players would silently go back.
  bool allow_downgrade = false;
  // Signs the release: given the manifest's exact bytes and the trusted comment that binds them to
  // the platform, the version, the publication time, the product and the channel (and, when set,
  // the rollback and the expiry below; wrenpatch/release_signature.hpp), returns the whole
  // minisign signature file, written as STORE/<platform>/releases/<D>.minisig and
  // latest.json.minisig. The time is now, or one second past the store's current signature's time
  // when that is not older, so that every signature of a platform is newer than the ones before
  // it. The current release published again keeps its signature; an earlier one published again
  // (a rollback to it) is signed anew. With `allow_downgrade` the comment says `rollback:1`:
  // clients with the key take it over a higher installed version. Unset, the release is not
  // signed and latest.json.minisig, left by an earlier publish, is removed (a signature under a
  // digest stays: it still holds for exactly those bytes).
  std::function<Result<std::string>(std::string_view manifest, std::string_view trusted_comment)>
      sign;
  // The game and the line of releases the signature names (see check_release_name); clients take
  // only releases signed for their own.
  std::string product{kDefaultProduct};
  std::string channel{kDefaultChannel};
  // When set, the signature says that no client takes the release once this long has passed
  // since its publication time: a store that is frozen on an old release (by a mirror or an
  // attacker) then stops being installed, instead of serving it forever.
  std::optional<std::chrono::seconds> expires_after;
  // Told how far the publish is: a phase starts with a report of 0 done (its total may still
  // grow while a file grows under the publish) and ends with one of done equal to total; between
  // them come a few hundred reports at most, `done` never going back. Called from one thread at a
  // time, never after `publish` has returned.
  std::function<void(const PublishProgress&)> progress;
};

// Reports of one phase of a publish (PublishOptions::progress), thinned out: one at the start, one
// each time `done` has moved on by a step of about 1/256 of the total (and at least `min_step`),
// and one at the end.
class PhaseProgress {
 public:
  PhaseProgress(const PublishOptions& options, PublishPhase phase, std::uint64_t total,
                std::uint64_t min_step = 1);
  // Adds `count` to what is done, reporting when a step is full.
  void advance(std::uint64_t count);
  // Reports the phase as done (the total grows to what was done when that is more).
  void finish();

 private:
  void report();
  const std::function<void(const PublishProgress&)>& progress_;
  PublishPhase phase_;
  std::uint64_t total_;
  std::uint64_t step_;
  std::uint64_t done_ = 0;
  std::uint64_t reported_ = 0;
};

struct PublishSummary {
  std::uint64_t files = 0;        // files in the release
  std::uint64_t bytes = 0;        // their total size
  std::uint64_t chunks = 0;       // chunk references in the manifest (repeats counted)
  std::uint64_t new_chunks = 0;   // objects this publish added to the store
  std::uint64_t added_bytes = 0;  // their total packed size
};

// The bytes as one gzip member, the same for the same input (no name, time 0).
Result<std::string> gzip(std::string_view bytes);
// Everything `publish` can refuse without reading the build: the options (version, platform,
// launch path, level, chunk size, product and channel of a signed release), the build folder's
// existence, and the version against the store's current release. `publish` checks them first
// too; a caller that asks for a key's password first calls this, so that the refusal comes before
// the question.
Status check_before_build(const PublishOptions& options);
// Publishes `options.input` into `options.output`. The build folder is walked in byte-wise order
// of its '/'-separated relative paths; the engine folder `.wren` at its top and the store itself
// (when it lies inside the build) are left out. Symbolic links, special files, names that are not
// valid UTF-8 or not safe as release paths are refused, naming the path. The launch program must
// be a file of the build and, where files have executable bits, executable. The version must be a
// release version above the one in the store's current STORE/<platform>/latest.json; the same
// version is accepted only when the new manifest is identical to the current one (republishing the
// same build), unless `allow_downgrade` is set.
//
// Success: every chunk object is in the store and STORE/<platform>/latest.json holds the new
// release. Failure: an error naming the problem; latest.json is untouched, and objects already
// written stay (they are complete and may serve a later publish).
//
// `note`, when given, receives a few short progress lines, one call at a time.
Result<PublishSummary> publish(const PublishOptions& options,
                               const std::function<void(std::string_view)>& note = {});

}  // namespace wrenpatch::publisher
