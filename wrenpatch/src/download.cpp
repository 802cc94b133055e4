// The chunk download: six workers take chunks from one shared list by an atomic index. Each chunk
// is looked for in its staged places, then in the installed files, then fetched from the content
// server with retries; once found it is written to every staged place that needs it.
#include "download.hpp"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "download_internal.hpp"
#include "digest.hpp"
#include "mirrors.hpp"
#include "platform/file.hpp"
#include "store_layout.hpp"
#include "wrenpatch/game_layout.hpp"
#include "wrenpatch/manifest.hpp"

namespace wrenpatch {

namespace {

constexpr int kAttempts = 4;

// A run of pack objects is one range request. Unwanted bytes between two wanted objects up to this
// many are fetched and skipped rather than starting a new request...
constexpr std::uint64_t kMaxRunGap = 64 << 10;
// ...and one request spans at most this many bytes, so that six workers share the work and a
// broken answer costs little to fetch again.
constexpr std::uint64_t kMaxRunSpan = 8 << 20;

// The most bytes one chunk object may decode to when its stated size is smaller: what the body
// limit allows to travel. A body that inflates beyond this cannot be the chunk the manifest means.
constexpr std::size_t kMinDecodeLimit = kBodyLimit;

// Everything the workers of one download share.
//
// Progress: the counter holds the packed bytes credited so far, and each chunk's own credit says
// how much of it is its share. A chunk is credited as the bytes of its object arrive, up to its
// `packed` and never twice for the same bytes (a retry that starts over adds only what goes
// beyond), and topped up to `packed` once it is in. The counter only grows; reports are clamped
// to the total.
struct DownloadState {
  const Patcher& patcher;
  std::span<const std::filesystem::path> staged;
  const LocalChunkIndex& local;
  std::uint64_t total;
  const ProgressFn& progress;
  // The staging folder is this run's own: nothing is staged yet, and a staged file is created by
  // its first write.
  bool fresh = false;
  // With a `file_written` callback: per staged file, its chunk places not written yet.
  const detail::FileWritten* file_written = nullptr;
  std::vector<std::atomic<std::uint32_t>>* unwritten = nullptr;
  // Where partly received chunk objects wait for the next attempt or run (see `partial_dir`).
  std::filesystem::path partial{};
  // Per chunk (of the map the download was given), its credit in the counter. Made with an entry
  // for every chunk before the workers start; each value is changed only by the worker that holds
  // its chunk.
  std::unordered_map<const NeededChunk*, std::uint64_t> credit{};
  std::atomic<std::uint64_t> downloaded{0};
  // The first "downloading" report has gone out.
  std::atomic<bool> started{false};
};

void report(const DownloadState& state, std::uint64_t value) {
  if (state.progress) {
    state.progress(Progress{Phase::downloading, std::min(value, state.total), state.total});
  }
}

// Raises the chunk's credit to the first `received` bytes of its object (at most its `packed`) and
// reports the counter's new value; nothing when the chunk was credited that much already.
void credit(DownloadState& state, const NeededChunk& chunk, std::uint64_t received) {
  std::uint64_t& given = state.credit.find(&chunk)->second;
  const std::uint64_t target = std::min<std::uint64_t>(received, chunk.packed);
  if (target <= given) return;
  const std::uint64_t added = target - given;
  given = target;
  report(state, state.downloaded.fetch_add(added, std::memory_order_relaxed) + added);
}

// The network is about to be used: the first time, the download phase is reported with what is
// credited already (the bytes kept from an earlier run), so that the page shows it from the start
// and not only once bytes arrive (a first attempt that fails takes a pause of seconds).
void begin_downloading(DownloadState& state) {
  if (state.started.exchange(true, std::memory_order_relaxed)) return;
  report(state, state.downloaded.load(std::memory_order_relaxed));
}

// Kept bytes. When a transfer of a chunk's own object breaks off or is stopped, the bytes that
// arrived are written to `partial_dir` under the chunk's hash, and the next attempt (in this run
// or the next) asks only for the rest. The file is untrusted: its bytes count only once the
// object they complete decodes to the chunk's digest; whatever else happens to them, they are
// dropped and the object fetched whole. The folder is made a real one before anything is written
// in it, and nothing is read from it unless it is one; the files in it are read only when they
// are plain files, and a link in a file's place is removed, never followed.

std::filesystem::path kept_path(const DownloadState& state, const std::string& hash) {
  return state.partial / hash;
}

// Whether `size` kept bytes can be the first bytes of the chunk's object: no more than its packed
// size (which the manifest gives), and short of the body limit, which no object reaches.
bool can_continue(std::uint64_t size, std::uint32_t packed) {
  return size <= packed && size < kBodyLimit;
}

// The kept bytes of the chunk's object, into `body` (empty when there are none that can be read).
// A kept file longer than the object can be is removed, never continued.
void load_kept(const DownloadState& state, const std::string& hash, const NeededChunk& chunk,
               std::string& body) {
  body.clear();
  if (platform::kind_of(state.partial) != platform::Kind::folder) return;
  const std::filesystem::path path = kept_path(state, hash);
  if (platform::kind_of(path) != platform::Kind::file) return;
  auto size = platform::file_size(path);
  if (!size || !can_continue(*size, chunk.packed)) {
    (void)platform::remove_file(path);
    return;
  }
  const auto length = static_cast<std::size_t>(*size);
  auto file = platform::File::open_read(path);
  if (!file) return;
  body.resize(length);
  auto done = file->read_full_at(body.data(), length, 0);
  body.resize(done ? *done : 0);
}

// The kept file of the chunk in hand, as one worker sees it.
struct Kept {
  bool exists = false;      // a file may be there
  std::size_t on_disk = 0;  // how many of the body's first bytes it holds
};

// Writes `body`, the first bytes of the chunk's object, as its kept bytes; the file holds the
// first `kept.on_disk` of them already. A failure leaves no file: the next attempt starts over.
void keep(const DownloadState& state, const std::string& hash, std::string_view body, Kept& kept) {
  kept.exists = true;
  std::size_t on_disk = kept.on_disk;
  kept.on_disk = 0;
  if (!platform::make_real_dir(state.partial)) return;
  const std::filesystem::path path = kept_path(state, hash);
  switch (platform::kind_of(path)) {
    case platform::Kind::none:
    case platform::Kind::file:
      break;
    case platform::Kind::folder:
      (void)platform::remove_tree(path);
      on_disk = 0;
      break;
    default:
      (void)platform::remove_file(path);
      on_disk = 0;
      break;
  }
  auto file = platform::File::open_create(path);
  if (!file) return;
  const bool written = file->write_all_at(body.data() + on_disk, body.size() - on_disk, on_disk) &&
                       file->set_length(body.size()) && file->close();
  if (written) {
    kept.on_disk = body.size();
  } else {
    (void)platform::remove_file(path);
    kept.exists = false;
  }
}

void drop_kept(const DownloadState& state, const std::string& hash, Kept& kept) {
  if (kept.exists) (void)platform::remove_file(kept_path(state, hash));
  kept = {};
}

// Credits the kept bytes found from an earlier run, before anything is reported: they count as
// downloaded from the start.
void credit_kept(DownloadState& state, const NeededChunks& needed) {
  if (platform::kind_of(state.partial) != platform::Kind::folder) return;
  auto names = platform::list_non_folders(state.partial);
  if (!names) return;
  std::uint64_t sum = 0;
  for (const std::string& name : *names) {
    const auto it = needed.find(name);
    if (it == needed.end()) continue;
    const std::filesystem::path path = state.partial / name;
    if (platform::kind_of(path) != platform::Kind::file) continue;
    auto size = platform::file_size(path);
    // One longer than the object is removed when its chunk comes up (see `load_kept`).
    if (!size || !can_continue(*size, it->second.packed)) continue;
    state.credit[&it->second] = *size;
    sum += *size;
  }
  state.downloaded.store(sum, std::memory_order_relaxed);
}

// Counts the chunk's places as written and reports each staged file whose last place this was.
void count_written(const DownloadState& state, const NeededChunk& chunk) {
  if (state.unwritten == nullptr) return;
  for (const auto& target : chunk.targets) {
    if ((*state.unwritten)[target.file].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      (*state.file_written)(target.file);
    }
  }
}

struct DctxFree {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

// What one worker keeps between chunks: the zstd decoder and one buffer that holds the bytes of
// the chunk in hand (read from disk or decoded). The buffer's size only grows; the bytes of the
// current chunk are a prefix of it. Owned by one thread.
struct WorkerScratch {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx{ZSTD_createDCtx()};
  std::string buffer;
  std::string packed;  // the compressed object being received from a range answer
};

// Makes `buffer` at least `size` bytes long, keeping its bytes; new bytes are left unset since
// they are always written before they are read.
void grow(std::string& buffer, std::size_t size) {
  if (buffer.size() < size) {
    buffer.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  }
}

}  // namespace

Result<std::string_view> read_into(const std::filesystem::path& path, std::uint64_t offset,
                                   std::size_t length, std::string& buffer) {
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  grow(buffer, length);
  auto done = file->read_full_at(buffer.data(), length, offset);
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done < length) return fail(path.string() + " is shorter than expected");
  return std::string_view(buffer.data(), length);
}

namespace {

// Decodes a whole body of one or more zstd frames (skippable ones included) into the front of
// `scratch.buffer`. The buffer starts one byte above the expected size, so a right-sized chunk
// fills it without growing and its end is seen at once. A body that decodes to more makes it grow
// in large steps (pages are only taken as bytes land in them) up to the limit, and fails beyond.
Result<std::string_view> decode_body(std::string_view body, std::size_t expected,
                                     const std::string& hash, WorkerScratch& scratch) {
  if (body.empty()) return std::string_view();
  if (!scratch.dctx) return std::unexpected(Error::from_errno(ENOMEM));
  ZSTD_DCtx* dctx = scratch.dctx.get();
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);

  const std::size_t limit = std::max(expected, kMinDecodeLimit);
  std::string& out = scratch.buffer;
  std::size_t window = expected + 1;
  grow(out, window);

  ZSTD_inBuffer in{body.data(), body.size(), 0};
  std::size_t len = 0;
  std::size_t last = 0;
  for (;;) {
    if (len == window) {
      if (len > limit) {
        return fail("chunk " + hash + " decodes to more than " + std::to_string(limit) + " bytes");
      }
      window = std::min(std::max(len * 8, len + ZSTD_DStreamOutSize()), limit + 1);
      grow(out, window);
    }
    ZSTD_outBuffer dst{out.data(), window, len};
    last = ZSTD_decompressStream(dctx, &dst, &in);
    if (ZSTD_isError(last)) return fail(std::string("zstd: ") + ZSTD_getErrorName(last));
    len = dst.pos;
    // With all input taken and room left over, the decoder has flushed everything it holds.
    if (in.pos == in.size && dst.pos < dst.size) break;
  }
  if (last != 0) return fail("zstd: truncated frame");
  return std::string_view(out.data(), len);
}

// What one attempt found out about the mirror it asked, beside its result.
struct AttemptNotes {
  // The mirror answered the range asked for with the whole object.
  bool range_ignored = false;
  // The body that was checked continued bytes kept from an earlier attempt (perhaps another
  // mirror's): when it is wrong, which of them sent the wrong bytes is unknown.
  bool resumed = false;
  // A whole body arrived and is not the chunk.
  bool damaged = false;
};

// One download attempt: GET the object at `url` (only the rest of it when `scratch.packed` holds
// its first bytes, kept by an earlier attempt or run, and `ranges` says the mirror takes range
// requests), decode, check the digest. Bytes are credited as they arrive. A transfer that fails
// keeps what arrived, for the next attempt (on this mirror or another). Once a body is complete
// its bytes are used up, right or wrong, and the kept file is gone.
//
// The object is the chunk's `packed` bytes (the manifest, signed where releases are, says so), and
// that is the most an answer may bring: a resumed request, what is left of them. The piece that
// would reach past it is refused with the answer, of the kind `Error::Kind::bad_answer` (the
// server's problem, not the connection's), and nothing of the object is kept: the next attempt
// fetches it whole. So a server can make a client hold, in memory and in `partial_dir`, no more
// than the objects it asked for.
Result<std::string_view> download_once(DownloadState& state, const std::string& url,
                                       const std::string& hash, const NeededChunk& chunk,
                                       WorkerScratch& scratch, Kept& kept, bool ranges,
                                       AttemptNotes& notes) {
  std::string& body = scratch.packed;
  // Where in the object the answer would have reached with the refused piece; 0 while it fits.
  std::uint64_t too_long = 0;
  const std::function<bool(std::uint64_t, std::string_view)> sink = [&](std::uint64_t at,
                                                                        std::string_view piece) {
    if (piece.size() > chunk.packed || at > chunk.packed - piece.size()) {
      too_long = at + piece.size();
      return false;
    }
    if (at < body.size()) {
      // The server sent the whole object after all (it ignores ranges): start over.
      notes.range_ignored |= ranges && at == 0;
      notes.resumed = false;
      body.clear();
      kept.on_disk = 0;
    }
    if (body.capacity() < chunk.packed) {
      body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(chunk.packed, kBodyLimit)));
    }
    body.append(piece);
    credit(state, chunk, body.size());
    return true;
  };
  std::optional<Status> failed;
  // Kept bytes as long as the whole object (a stop came as its last bytes arrived) are checked as
  // they are: the rest to ask for is nothing, which a server answers with an error.
  const bool complete = !body.empty() && body.size() == chunk.packed;
  notes.resumed = complete;
  if (!complete) {
    try {
      // Without ranges the whole object comes again; its first piece replaces the kept bytes.
      const bool resuming = ranges && !body.empty();
      notes.resumed = resuming;
      auto got = state.patcher.get_from(url, resuming ? body.size() : 0, kBodyLimit, sink);
      if (got && !*got && resuming) {
        // The server cannot continue there (it answers another range, or none): the whole object,
        // in this same attempt.
        body.clear();
        drop_kept(state, hash, kept);
        notes.resumed = false;
        got = state.patcher.get_from(url, 0, kBodyLimit, sink);
      }
      if (too_long > 0) {
        failed = std::unexpected(
            Error("chunk " + hash + "'s object is " + std::to_string(chunk.packed) +
                      " bytes, but the server sent at least " + std::to_string(too_long),
                  Error::Kind::bad_answer));
      } else if (!got) {
        failed = std::unexpected(std::move(got.error()));
      } else if (!*got) {
        failed = fail("the server did not answer with the object asked for");
      }
    } catch (const std::bad_alloc&) {
      failed = std::unexpected(Error::from_errno(ENOMEM));
    }
  }
  if (failed) {
    if (too_long > 0 || body.size() >= kBodyLimit) {
      // An answer longer than the object, or one that reached the body limit, is not the object:
      // nothing of it to continue.
      std::string().swap(body);
      drop_kept(state, hash, kept);
    } else if (body.size() > kept.on_disk) {
      keep(state, hash, body, kept);
    }
    return std::unexpected(std::move(failed->error()));
  }
  auto decoded = decode_body(body, chunk.size, hash, scratch);
  const bool right = decoded && detail::blake3_hex(*decoded) == hash;
  // Only the decoded bytes are kept past this point. Bytes that make no right chunk are not
  // continued: the next attempt fetches the whole object.
  std::string().swap(body);
  drop_kept(state, hash, kept);
  notes.damaged = !right;
  if (!decoded) return decoded;
  if (!right) return fail("chunk " + hash + " arrived damaged");
  return decoded;
}

bool staged_already(const DownloadState& state, const std::string& hash, const NeededChunk& chunk,
                    WorkerScratch& scratch) {
  for (const auto& target : chunk.targets) {
    auto bytes = read_into(state.staged[target.file], target.offset, chunk.size, scratch.buffer);
    if (!bytes || detail::blake3_hex(*bytes) != hash) return false;
  }
  return true;
}

Status write_targets(const DownloadState& state, const NeededChunk& chunk, std::string_view bytes) {
  for (const auto& target : chunk.targets) {
    const std::filesystem::path& path = state.staged[target.file];
    auto file = state.fresh ? platform::File::open_create(path) : platform::File::open_write(path);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = file->write_all_at(bytes.data(), bytes.size(), target.offset); !written) {
      return written;
    }
    // Every staged byte is flushed before it is moved into place; started now, the disk writes
    // while the network still delivers instead of after it.
    file->start_writeback(target.offset, bytes.size());
    if (auto closed = file->close(); !closed) return closed;
  }
  count_written(state, chunk);
  return {};
}

// A chunk that an earlier run staged counts as downloaded, as the total counts it (unless an
// installed file holds it too, which the total leaves out). Found before the download phase's
// first report, it is added without a report of its own: that first report then holds everything
// already there, rather than a count that races up as the disk is read.
void credit_staged(DownloadState& state, const std::string& hash, const NeededChunk& chunk) {
  if (state.local.contains(hash)) return;
  if (state.started.load(std::memory_order_relaxed)) {
    credit(state, chunk, chunk.packed);
    return;
  }
  std::uint64_t& given = state.credit.find(&chunk)->second;
  if (chunk.packed <= given) return;
  state.downloaded.fetch_add(chunk.packed - given, std::memory_order_relaxed);
  given = chunk.packed;
}

// Steps that need no network: the chunk already sits at every target, or an installed file holds
// it and it is copied to the targets. True when the chunk is done.
Result<bool> obtain_locally(DownloadState& state, WorkerScratch& scratch, const std::string& hash,
                            const NeededChunk& chunk) {
  if (!state.fresh && staged_already(state, hash, chunk, scratch)) {
    credit_staged(state, hash, chunk);
    count_written(state, chunk);
    return true;
  }
  if (const LocalChunk* place = state.local.find(hash)) {
    auto bytes = read_into(state.local.path_of(*place), place->offset, place->size, scratch.buffer);
    if (bytes && detail::blake3_hex(*bytes) == hash) {
      if (auto written = write_targets(state, chunk, *bytes); !written) {
        return std::unexpected(std::move(written.error()));
      }
      return true;
    }
  }
  return false;
}

// The mirror for the next attempt at one object: the best one (see `Mirrors::order`) that this
// object has not been tried on in the current round. When every mirror has been tried, a new round
// starts, and `new_round` says so.
detail::MirrorPick next_mirror(const detail::Mirrors& mirrors, std::vector<char>& tried,
                               bool& new_round) {
  const std::vector<detail::MirrorPick> order = mirrors.order(MirrorChoice::any);
  new_round = false;
  for (const detail::MirrorPick& pick : order) {
    if (!tried[pick.index]) {
      tried[pick.index] = 1;
      return pick;
    }
  }
  new_round = true;
  std::fill(tried.begin(), tried.end(), 0);
  tried[order.front().index] = 1;
  return order.front();
}

// Downloads the chunk's own object, with retries, and writes it to all its targets. A stop request
// ends the pauses between attempts and the attempts themselves, as "stopped".
//
// Retries and mirrors: a failed attempt moves to the next mirror at once (and has the failed one
// avoided for a while, see mirrors.hpp); only once every mirror has had its try does a pause come,
// 2, 4, then 8 s, before the next round. So there are kAttempts attempts with one mirror and one
// more for each further mirror, whatever the mirrors do. Bytes kept from a broken transfer are
// continued on whichever mirror comes next.
Status download_single(DownloadState& state, WorkerScratch& scratch, const std::string& hash,
                       const NeededChunk& chunk) {
  const detail::Mirrors& mirrors = state.patcher.mirrors();
  const std::string path = store_layout::chunk_object(hash);
  const std::stop_token& stop = state.patcher.stop();
  begin_downloading(state);
  // What an earlier attempt or run kept of this object: the first attempt continues it.
  load_kept(state, hash, chunk, scratch.packed);
  Kept kept{!scratch.packed.empty(), scratch.packed.size()};
  detail::MirrorFailures failures;
  std::vector<char> tried(mirrors.size(), 0);
  const int attempts = kAttempts + static_cast<int>(mirrors.size()) - 1;
  int pauses = 0;
  bool failed = false;
  std::string_view bytes;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    bool new_round = false;
    const detail::MirrorPick pick = next_mirror(mirrors, tried, new_round);
    if (new_round) {
      ++pauses;
      state.patcher.clock().sleep_unless_stopped(std::chrono::seconds(1 << pauses), stop);
    }
    if (stop.stop_requested()) {
      std::string().swap(scratch.packed);
      return std::unexpected(Error::stopped());
    }
    const std::string url = mirrors.url(pick.index, path);
    AttemptNotes notes;
    auto got = download_once(state, url, hash, chunk, scratch, kept,
                             mirrors.takes_ranges(pick.index), notes);
    if (notes.range_ignored) mirrors.refuses_ranges(pick.index);
    if (got) {
      mirrors.succeeded(pick);
      bytes = *got;
      failed = false;
      break;
    }
    failed = true;
    // Wrong bytes that continued another attempt's are nobody's for certain; the next attempt
    // fetches the object whole.
    const bool blameless = got.error().kind() == Error::Kind::stopped ||
                           (notes.damaged && notes.resumed);
    if (!blameless) mirrors.failed(pick);
    failures.add(url, std::move(got.error()));
  }
  // The bytes kept for the next run are on disk; none stay in memory.
  std::string().swap(scratch.packed);
  if (failed) {
    return std::unexpected(std::move(failures)
                               .combined()
                               .context("downloading " + mirrors.where(path, MirrorChoice::any))
                               .set_kind(Error::Kind::chunk_download));
  }
  credit(state, chunk, chunk.packed);
  return write_targets(state, chunk, bytes);
}

// Obtains one chunk and writes it to all its targets. Runs on a pool worker.
Status fetch_chunk(DownloadState& state, WorkerScratch& scratch, const std::string& hash,
                   const NeededChunk& chunk) {
  auto local = obtain_locally(state, scratch, hash, chunk);
  if (!local) return std::unexpected(std::move(local.error()));
  if (*local) return {};
  return download_single(state, scratch, hash, chunk);
}

using Entry = NeededChunks::value_type;

// One chunk object inside a pack.
struct PackedChunk {
  const Entry* entry = nullptr;
  std::uint64_t offset = 0;  // in the pack
  std::uint32_t length = 0;
};

// Work for one worker in the second pass: a run of neighbouring chunk objects of one pack, fetched
// with one range request, or a single chunk object (`run` empty).
struct Fetch {
  detail::PackFile pack;
  std::vector<PackedChunk> run;
  const Entry* single = nullptr;
};

// Fetches a run of chunk objects with one range request, streaming: each object is decoded,
// checked and written as soon as its last byte has arrived, so a worker holds one chunk at a time.
// Whatever the range does not deliver intact (the server ignores ranges, the answer breaks off, a
// chunk arrives damaged) is fetched again from its own object, with the usual retries.
//
// Mirrors: the range goes to the best mirror. When its answer breaks off, the rest of the run
// (from the object it was in) is asked of the next mirror with a range of its own, each mirror at
// most once, so a mirror that dies in the middle of a run costs one request, not one per object.
// One that answers a range with the whole object (or another range) is asked for no more ranges:
// its chunks come from their own objects from then on. One whose answer fails or brings a damaged
// chunk is avoided for a while.
Status fetch_run(DownloadState& state, WorkerScratch& scratch, const Fetch& fetch) {
  const std::vector<PackedChunk>& run = fetch.run;
  const detail::Mirrors& mirrors = state.patcher.mirrors();
  const std::string path = detail::pack_path(fetch.pack.digest);
  const std::uint64_t end = run.back().offset + run.back().length;

  std::vector<char> done(run.size(), 0);
  std::optional<Error> write_error;
  std::uint64_t cursor = 0;
  std::size_t k = 0;  // the object the range is in; all before it are through
  std::string& object = scratch.packed;
  object.clear();
  begin_downloading(state);
  const std::function<bool(std::string_view)> sink = [&](std::string_view data) {
    try {
      while (!data.empty() && k < run.size()) {
        const PackedChunk& item = run[k];
        if (cursor < item.offset) {  // a gap between two wanted objects
          const auto skip = std::min<std::uint64_t>(item.offset - cursor, data.size());
          cursor += skip;
          data.remove_prefix(skip);
          continue;
        }
        const auto take = std::min<std::uint64_t>(item.offset + item.length - cursor, data.size());
        object.append(data.data(), take);
        cursor += take;
        data.remove_prefix(take);
        const auto& [hash, chunk] = *item.entry;
        credit(state, chunk, cursor - item.offset);
        if (cursor < item.offset + item.length) break;
        auto decoded = decode_body(object, chunk.size, hash, scratch);
        if (decoded && detail::blake3_hex(*decoded) == hash) {
          credit(state, chunk, chunk.packed);
          if (auto written = write_targets(state, chunk, *decoded); !written) {
            write_error = std::move(written.error());
            return false;
          }
          done[k] = 1;
        }
        object.clear();
        ++k;
      }
      return true;
    } catch (const std::bad_alloc&) {
      write_error = Error::from_errno(ENOMEM);
      return false;
    }
  };
  std::vector<char> tried(mirrors.size(), 0);
  while (k < run.size() && !write_error && !state.patcher.stop().stop_requested()) {
    std::optional<detail::MirrorPick> pick;
    for (const detail::MirrorPick& candidate : mirrors.order(MirrorChoice::any)) {
      if (!tried[candidate.index] && mirrors.takes_ranges(candidate.index)) {
        pick = candidate;
        break;
      }
    }
    if (!pick) break;
    tried[pick->index] = 1;
    // The rest of the run, from the start of the object the last answer broke off in.
    cursor = run[k].offset;
    object.clear();
    const std::size_t from = k;
    auto got = state.patcher.get_range(mirrors.url(pick->index, path), cursor, end - cursor, sink);
    const bool damaged = std::find(done.begin() + static_cast<std::ptrdiff_t>(from),
                                   done.begin() + static_cast<std::ptrdiff_t>(k), 0) !=
                         done.begin() + static_cast<std::ptrdiff_t>(k);
    if (got) {
      if (damaged) {
        mirrors.failed(*pick);
      } else {
        mirrors.succeeded(*pick);
      }
      break;
    }
    if (got.error().outermost() == detail::kRangeRefused) {
      mirrors.refuses_ranges(pick->index);
    } else if (got.error().kind() != Error::Kind::stopped) {
      mirrors.failed(*pick);
    }
  }
  std::string().swap(object);
  if (write_error) return std::unexpected(std::move(*write_error));

  for (std::size_t i = 0; i < run.size(); ++i) {
    if (done[i]) continue;
    const auto& [hash, chunk] = *run[i].entry;
    if (auto fetched = download_single(state, scratch, hash, chunk); !fetched) return fetched;
  }
  return {};
}

// Six workers over `count` items, each done by `step(scratch, index)`. No item is started after a
// failure or a stop request; the result is the failure of the worker that failed first, or
// "stopped".
template <class Step>
Status run_pool(std::size_t count, const std::stop_token& stop_request, Step&& step) {
  if (count == 0) return {};
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  // Workers wait for `go` until every thread exists, so a pool that cannot be completed fetches
  // nothing. A mutex and a condition variable rather than std::atomic::wait: the MinGW build's
  // standard library can lose the wake-up of an atomic wait (it has no futex and its fallback
  // misses notifications), which left a worker waiting for ever and the update hung on joining it.
  std::mutex go_mutex;
  std::condition_variable go_changed;
  bool go = false;
  // Each worker stores its own failure in its slot; the first to fail claims `first_failed`.
  // Joining the threads makes the slots visible to this thread.
  std::optional<Error> failures[kDownloadWorkers];
  std::atomic<int> first_failed{-1};

  auto worker = [&](int id) {
    {
      std::unique_lock lock(go_mutex);
      go_changed.wait(lock, [&] { return go; });
    }
    WorkerScratch scratch;
    while (!stop.load(std::memory_order_acquire)) {
      std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= count) break;
      Status status;
      if (stop_request.stop_requested()) {
        status = std::unexpected(Error::stopped());
      } else {
        try {
          status = step(scratch, index);
        } catch (const std::bad_alloc&) {
          status = std::unexpected(Error::from_errno(ENOMEM));
        }
      }
      if (!status) {
        failures[id] = std::move(status.error());
        int none = -1;
        first_failed.compare_exchange_strong(none, id, std::memory_order_acq_rel);
        stop.store(true, std::memory_order_release);
        break;
      }
    }
  };

  std::optional<Error> spawn_error;
  {
    std::vector<std::jthread> pool;
    pool.reserve(kDownloadWorkers);
    try {
      for (int id = 0; id < kDownloadWorkers; ++id) pool.emplace_back(worker, id);
    } catch (const std::system_error& e) {
      spawn_error = Error(e.code().message()).context("starting the download workers");
      stop.store(true, std::memory_order_release);
    }
    {
      std::lock_guard lock(go_mutex);
      go = true;
    }
    go_changed.notify_all();
  }  // Joins every worker.

  if (spawn_error) return std::unexpected(std::move(*spawn_error));
  if (int id = first_failed.load(std::memory_order_acquire); id >= 0) {
    // Whatever failed once the stop was requested failed because of it.
    if (stop_request.stop_requested()) return std::unexpected(Error::stopped());
    return std::unexpected(std::move(*failures[id]));
  }
  return {};
}

// The second pass's work: the chunks still missing, grouped into runs of neighbouring objects of
// one pack wherever the index lists them, and single objects for the rest. Runs are cut where the
// gap between two wanted objects or the whole span would grow too large.
std::vector<Fetch> plan_fetches(const std::vector<const Entry*>& missing,
                                const detail::PackIndex* index) {
  std::vector<Fetch> fetches;
  std::vector<PackedChunk> packed;
  std::vector<const detail::PackFile*> pack_of;
  std::vector<char> in_pack(missing.size(), 0);
  if (index != nullptr) {
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(missing.size());
    for (std::size_t i = 0; i < missing.size(); ++i) position.emplace(missing[i]->first, i);
    for (const detail::PackEntry& entry : index->entries) {
      const auto it = position.find(detail::to_hex(entry.chunk.data()));
      if (it == position.end() || in_pack[it->second]) continue;
      // A chunk object in a pack is the same bytes as the object alone, whose length the manifest
      // gives: an entry that claims more would only make the range request fetch more than the
      // chunk needs (an unsigned index cannot be trusted further). The chunk then comes as its
      // own object.
      if (entry.length > missing[it->second]->second.packed) continue;
      in_pack[it->second] = 1;
      packed.push_back({missing[it->second], entry.offset, entry.length});
      pack_of.push_back(&index->packs[entry.pack]);
    }
  }
  std::vector<std::size_t> order(packed.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return pack_of[a] != pack_of[b] ? pack_of[a] < pack_of[b] : packed[a].offset < packed[b].offset;
  });
  for (std::size_t i : order) {
    if (!fetches.empty()) {
      Fetch& last = fetches.back();
      const PackedChunk& tail = last.run.back();
      const std::uint64_t tail_end = tail.offset + tail.length;
      if (last.pack.digest == pack_of[i]->digest && packed[i].offset - tail_end <= kMaxRunGap &&
          packed[i].offset + packed[i].length - last.run.front().offset <= kMaxRunSpan) {
        last.run.push_back(packed[i]);
        continue;
      }
    }
    fetches.push_back({*pack_of[i], {packed[i]}, nullptr});
  }
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (!in_pack[i]) fetches.push_back({{}, {}, missing[i]});
  }
  return fetches;
}

// Reported once all chunks are in: whatever was found on disk instead of downloaded (staged by an
// earlier run, say) was never counted, and the phase ends at its total all the same.
void finish(const DownloadState& state) {
  if (state.total > 0 || state.started.load(std::memory_order_relaxed)) {
    report(state, state.total);
  }
}

// Per staged file, how many chunk places in it are to be written.
std::vector<std::atomic<std::uint32_t>> count_places(const NeededChunks& needed,
                                                     std::size_t files) {
  std::vector<std::atomic<std::uint32_t>> unwritten(files);
  for (const auto& [hash, chunk] : needed) {
    for (const auto& target : chunk.targets) {
      unwritten[target.file].fetch_add(1, std::memory_order_relaxed);
    }
  }
  return unwritten;
}

// Without a pack index: each chunk from the disk if it is there, else from its own object.
Status download_singly(DownloadState& state, const NeededChunks& needed) {
  std::vector<const Entry*> work;
  work.reserve(needed.size());
  for (const auto& entry : needed) work.push_back(&entry);
  return run_pool(work.size(), state.patcher.stop(), [&](WorkerScratch& scratch, std::size_t i) {
    return fetch_chunk(state, scratch, work[i]->first, work[i]->second);
  });
}

// Does the planned work: each run with its range request, each single chunk from its own object.
Status fetch_all(DownloadState& state, const std::vector<Fetch>& fetches) {
  return run_pool(fetches.size(), state.patcher.stop(), [&](WorkerScratch& scratch, std::size_t i) {
    const Fetch& fetch = fetches[i];
    if (fetch.single != nullptr) {
      return download_single(state, scratch, fetch.single->first, fetch.single->second);
    }
    return fetch_run(state, scratch, fetch);
  });
}

// The work for `missing`, planned with the pack index. The index is needed only to plan the work,
// and only one pass plans with it, so it is asked for once.
std::vector<Fetch> plan_with_index(const detail::PackIndexSource& pack_index,
                                   const std::vector<const Entry*>& missing) {
  const auto index = pack_index();
  return plan_fetches(missing, index ? &*index : nullptr);
}

// The chunks by where the first pass looks for them. In a fresh staging folder nothing is staged
// yet, so a chunk that no installed file holds is missing for certain and goes to the network at
// once; every other one is looked for on disk first.
struct Sources {
  std::vector<const Entry*> from_disk;
  std::vector<const Entry*> from_network;
};

Sources sort_by_source(const DownloadState& state, const NeededChunks& needed) {
  Sources sources;
  for (const Entry& entry : needed) {
    const bool certain = state.fresh && !state.local.contains(entry.first);
    (certain ? sources.from_network : sources.from_disk).push_back(&entry);
  }
  return sources;
}

// Looks for each chunk of `from_disk` in its staged places and the installed files and writes what
// it finds; `missing[i]` is set for each one that is not there.
Status local_pass(DownloadState& state, const std::vector<const Entry*>& from_disk,
                  std::vector<char>& missing) {
  return run_pool(from_disk.size(), state.patcher.stop(),
                  [&](WorkerScratch& scratch, std::size_t i) -> Status {
    auto done = obtain_locally(state, scratch, from_disk[i]->first, from_disk[i]->second);
    if (!done) return std::unexpected(std::move(done.error()));
    missing[i] = !*done;
    return {};
  });
}

// The first pass: what the disk holds, and beside it, on a thread of its own, the chunks that
// certainly come from the network (copying the unchanged parts of large files can take as long as
// the transfer). The result is the chunks the disk did not give.
Result<std::vector<const Entry*>> first_pass(DownloadState& state, const Sources& sources,
                                             const detail::PackIndexSource& pack_index) {
  std::vector<char> missing_flags(sources.from_disk.size(), 0);
  const auto on_disk_pass = [&] { return local_pass(state, sources.from_disk, missing_flags); };
  Status on_disk;
  Status on_network;
  // Chunks that certainly come from the network start the download phase now, before the pack
  // index is had and before any answer.
  if (!sources.from_network.empty()) begin_downloading(state);
  if (sources.from_network.empty()) {
    on_disk = on_disk_pass();
  } else {
    std::future<Status> beside;
    try {
      beside = std::async(std::launch::async, on_disk_pass);
    } catch (const std::system_error&) {
      on_disk = on_disk_pass();
    }
    on_network = fetch_all(state, plan_with_index(pack_index, sources.from_network));
    if (beside.valid()) on_disk = beside.get();
  }
  if (!on_disk) return std::unexpected(std::move(on_disk.error()));
  if (!on_network) return std::unexpected(std::move(on_network.error()));

  std::vector<const Entry*> missing;
  for (std::size_t i = 0; i < sources.from_disk.size(); ++i) {
    if (missing_flags[i]) missing.push_back(sources.from_disk[i]);
  }
  return missing;
}

// With a pack index: first what the disk holds (and beside it the chunks certainly missing from
// it), then the network for the rest: planned with the index when the first pass did not use it,
// else each from its own object (in a fresh staging folder, the chunks whose installed copy turned
// out damaged).
Status download_in_passes(DownloadState& state, const NeededChunks& needed,
                          const detail::PackIndexSource& pack_index) {
  const Sources sources = sort_by_source(state, needed);
  auto missing = first_pass(state, sources, pack_index);
  if (!missing) return std::unexpected(std::move(missing.error()));
  if (state.patcher.stop().stop_requested()) return std::unexpected(Error::stopped());
  if (missing->empty()) return {};
  begin_downloading(state);
  return fetch_all(state, sources.from_network.empty() ? plan_with_index(pack_index, *missing)
                                                       : plan_fetches(*missing, nullptr));
}

}  // namespace

std::optional<detail::PackIndex> detail::fetch_pack_index(const Patcher& patcher,
                                                          const std::string& path,
                                                          const std::atomic<bool>* cancel) {
  auto body = patcher.get_object(path, {}, store_limits::kMaxPackIndexBytes, MirrorChoice::any,
                                 cancel);
  if (!body) return std::nullopt;
  auto index = detail::parse_pack_index(*body);
  if (!index) return std::nullopt;
  return std::move(*index);
}

std::optional<std::string> detail::unpack_pack_index(std::string_view frame) {
  // The size comes from the frame's header and is checked before anything is allocated: a frame
  // that does not say it, or says more than any index may hold, is not decoded at all.
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR ||
      size > store_limits::kMaxPackIndexBytes) {
    return std::nullopt;
  }
  // One frame and nothing behind it.
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size()) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  const std::size_t done = ZSTD_decompress(bytes.data(), bytes.size(), frame.data(), frame.size());
  if (ZSTD_isError(done) || done != bytes.size()) return std::nullopt;
  return bytes;
}

std::optional<detail::PackIndex> detail::fetch_release_pack_index(const Patcher& patcher,
                                                                  std::string_view platform,
                                                                  std::string_view digest,
                                                                  const std::atomic<bool>* cancel) {
  // Named by the manifest, so any mirror's copy is the right one.
  auto frame = patcher.get_object(store_layout::release_pack_index(platform, digest), {},
                                  store_limits::kMaxPackIndexBytes, MirrorChoice::any, cancel);
  if (!frame) {
    // A store published before pack indexes were named by their manifest (no mirror has one).
    if (frame.error().http_status() != 404) return std::nullopt;
    return fetch_pack_index(patcher, store_layout::pack_index(platform), cancel);
  }
  auto bytes = unpack_pack_index(*frame);
  if (!bytes) return std::nullopt;
  std::string().swap(*frame);
  auto index = detail::parse_pack_index(*bytes);
  if (!index) return std::nullopt;
  return std::move(*index);
}

std::vector<std::filesystem::path> stale_kept(const std::filesystem::path& game_dir,
                                              const Manifest& manifest, const Plan& plan) {
  const std::filesystem::path partial = partial_dir(game_dir);
  switch (platform::kind_of(partial)) {
    case platform::Kind::none:
      return {};
    case platform::Kind::folder:
      break;
    default:
      // Not the folder the download keeps bytes in (a link is never followed): all of it goes.
      return {partial};
  }
  auto names = platform::list_non_folders(partial);
  if (!names || names->empty()) return {};
  // The packed size of each chunk the plan needs, as the download takes it (the last place's,
  // where a release gives one hash two).
  std::unordered_map<std::string_view, std::uint32_t> packed;
  for (std::size_t index : plan.rebuild) {
    for (const Chunk& chunk : manifest.files[index].chunks) {
      packed.insert_or_assign(chunk.hash, chunk.packed);
    }
  }
  std::vector<std::filesystem::path> stale;
  for (const std::string& name : *names) {
    std::filesystem::path path = partial / name;
    const auto it = packed.find(name);
    bool keep = it != packed.end() && platform::kind_of(path) == platform::Kind::file;
    if (keep) {
      auto size = platform::file_size(path);
      keep = size && can_continue(*size, it->second);
    }
    if (!keep) stale.push_back(std::move(path));
  }
  return stale;
}

void remove_stale_kept(const std::filesystem::path& game_dir, const Manifest& manifest,
                       const Plan& plan) {
  for (const std::filesystem::path& path : stale_kept(game_dir, manifest, plan)) {
    (void)platform::remove_file(path);
  }
}

Status download_chunks(const Patcher& patcher, std::span<const std::filesystem::path> staged,
                       const NeededChunks& needed, const LocalChunkIndex& local,
                       std::uint64_t download_total, const ProgressFn& progress,
                       const std::string& pack_index_path) {
  if (pack_index_path.empty()) {
    return detail::download_chunks_with(patcher, staged, needed, local, download_total, progress,
                                        {});
  }
  return detail::download_chunks_with(
      patcher, staged, needed, local, download_total, progress,
      [&] { return detail::fetch_pack_index(patcher, pack_index_path); });
}

Status detail::download_chunks_with(const Patcher& patcher,
                                    std::span<const std::filesystem::path> staged,
                                    const NeededChunks& needed, const LocalChunkIndex& local,
                                    std::uint64_t download_total, const ProgressFn& progress,
                                    const PackIndexSource& pack_index, bool fresh_staging,
                                    const FileWritten& file_written) {
  if (needed.empty()) return {};

  DownloadState state{patcher, staged, local, download_total, progress, fresh_staging};
  state.partial = partial_dir(patcher.game_dir());
  state.credit.reserve(needed.size());
  for (const auto& entry : needed) state.credit.emplace(&entry.second, 0);
  credit_kept(state, needed);
  std::vector<std::atomic<std::uint32_t>> unwritten;
  if (file_written) {
    unwritten = count_places(needed, staged.size());
    state.file_written = &file_written;
    state.unwritten = &unwritten;
  }

  Status done =
      pack_index ? download_in_passes(state, needed, pack_index) : download_singly(state, needed);
  if (done) finish(state);
  return done;
}

}  // namespace wrenpatch
