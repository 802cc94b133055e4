// The chunk download: fills staged files with every chunk they need, taking bytes from the staged
// files themselves, then from installed files, then from the content server on six workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wrenpatch/error.hpp"
#include "wrenpatch/patcher.hpp"
#include "wrenpatch/progress.hpp"
#include "survey_internal.hpp"

namespace wrenpatch {

// One place where a chunk's bytes go: a staged file (an index into the list of staged files that
// the download is given) and the byte offset inside it.
struct ChunkTarget {
  std::uint32_t file = 0;
  std::uint64_t offset = 0;
};

// One distinct chunk that the staged files need (the map key is its hash).
struct NeededChunk {
  std::uint32_t size = 0;
  std::uint32_t packed = 0;
  std::vector<ChunkTarget> targets;
};
using NeededChunks = std::unordered_map<std::string, NeededChunk>;

// Exactly six concurrent workers.
inline constexpr int kDownloadWorkers = 6;

// Obtains every chunk and writes it at all its targets; `staged` holds the staged files' paths that
// the targets refer to. The staged files must exist at their final sizes. Blocks until all chunks
// are done or the work stopped on a failure (no new chunk is started after one); chunks written
// before a failure stay written. A stop request (the Patcher's) ends the work with "stopped": no
// chunk starts after it, transfers in flight and pauses between attempts end within about a
// second, and what was written stays written for the next run.
//
// Progress: "downloading" reports count packed bytes (the compressed objects' sizes), clamped to
// `download_total`, as they arrive: a chunk is credited with the bytes of its object received so
// far, at most its `packed`, and topped up to its `packed` once it is in; a retry that starts the
// object over adds only what goes beyond the chunk's credit, so the count never goes down. The
// first report comes when the network is first needed (with a fresh staging folder: at once),
// before any answer, with the bytes kept from an earlier run; after a success a last report says
// done == total (chunks found on disk are never counted on the way) unless nothing was to be
// downloaded at all (`download_total` 0 and no request made).
//
// Answers longer than the object: a chunk's object is its `packed` bytes, and no answer for it may
// bring more (a range request, no more than what is left of them). One that does is refused at
// the piece that would go beyond, as a failed attempt of the kind `Error::Kind::bad_answer`
// ("chunk <hash>'s object is <packed> bytes, but the server sent at least <n>"), and nothing of
// the object is kept; the next attempt fetches it whole. A pack range's answer may bring no more
// than the range (see `Patcher::get_range`); whatever it did not deliver comes from the chunks' own
// objects.
//
// Resuming: when the transfer of a chunk's own object fails or is stopped after some of its bytes
// arrived, they are kept in `partial_dir` under the chunk's hash (never more than its `packed`
// bytes), and the next attempt, in this run or the next, asks for the rest with a range request
// (`bytes=<kept>-`). A server that answers with the whole object (status 200) starts it over; one
// that cannot give that range (416, or another range) has the kept bytes dropped and the object
// fetched whole. Kept bytes are not trusted: a kept file longer than its chunk's `packed` is
// removed, never continued, and a body completed with kept bytes that does not decode to the
// chunk's digest is dropped and the object fetched whole by the next attempt. Kept bytes count as
// downloaded from the start of a run. Ranges of packs are not resumed this way: what a broken pack
// range did not deliver comes from the chunks' own objects.
//
// Memory: besides the inputs, each of the six workers holds at most one chunk's compressed body
// (at most its `packed` bytes and the 64 MiB body limit; kept bytes are read back into it, never
// beside it) and one buffer of unpacked bytes (at most `kMaxChunkSize` + 1), plus the HTTP
// client's buffers: about 6 x 128 MiB at worst, whatever the manifest declares.
//
// With `pack_index_path`, the chunks found on disk are done first; for the rest the pack index at
// that store path (see the publisher) is fetched, and neighbouring chunk objects that it places in one
// pack come with one range request each. Every chunk is still checked against its digest, and
// whatever a range does not deliver intact, or the index does not list, or everything when the
// index cannot be had, comes from the chunk's own object with the usual retries. A range answer
// is streamed one chunk object at a time.
Status download_chunks(const Patcher& patcher, std::span<const std::filesystem::path> staged,
                       const NeededChunks& needed, const LocalChunkIndex& local,
                       std::uint64_t download_total, const ProgressFn& progress,
                       const std::string& pack_index_path = {});

// Exactly `length` bytes of the file at `offset`, read into the front of `buffer` (grown to hold
// them; what lies behind them is unspecified); "<path> is shorter than expected" when the file
// ends first. The file is opened with full sharing and closed before returning.
Result<std::string_view> read_into(const std::filesystem::path& path, std::uint64_t offset,
                                   std::size_t length, std::string& buffer);

// What of `partial_dir(game_dir)` an update that rebuilds `plan.rebuild` of `manifest` does not
// continue: everything but plain files named by the hash of a chunk of a file it rebuilds and no
// longer than that chunk's `packed` size (the last place's, where the release gives a hash two).
// So another release's kept objects, files longer than the object they stand for, links (never
// followed) and anything else in that folder; or `partial_dir` itself when it is not a folder.
// Subfolders are looked into, but only what is not a folder is listed.
std::vector<std::filesystem::path> stale_kept(const std::filesystem::path& game_dir,
                                              const Manifest& manifest, const Plan& plan);

// Removes what `stale_kept` lists (each file or link itself); failures are ignored (the download
// removes a kept file longer than its object itself, and never reads one of another chunk).
void remove_stale_kept(const std::filesystem::path& game_dir, const Manifest& manifest,
                       const Plan& plan);

}  // namespace wrenpatch
