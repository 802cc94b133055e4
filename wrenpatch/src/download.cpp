// The chunk download: six workers take chunks from one shared list by an atomic index. Each chunk
// is looked for in its staged places, then in the installed files, then fetched from the content
// server with retries; once found it is written to every staged place that needs it.
#include "wrenpatch/download.hpp"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "hash.hpp"
#include "platform/file.hpp"

namespace wrenpatch {

namespace {

constexpr int kAttempts = 4;

// The most bytes one chunk object may decode to when its stated size is smaller: what the body
// limit allows to travel. A body that inflates beyond this cannot be the chunk the manifest means.
constexpr std::size_t kMinDecodeLimit = kBodyLimit;

// Everything the workers of one download share. The counter is the only field that changes.
struct DownloadState {
  const Patcher& patcher;
  std::span<const std::filesystem::path> staged;
  const LocalChunkIndex& local;
  std::uint64_t total;
  const ProgressFn& progress;
  std::atomic<std::uint64_t> downloaded{0};
};

struct DctxFree {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

// What one worker keeps between chunks: the zstd decoder and one buffer that holds the bytes of
// the chunk in hand (read from disk or decoded). The buffer's size only grows; the bytes of the
// current chunk are a prefix of it. Owned by one thread.
struct WorkerScratch {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx{ZSTD_createDCtx()};
  std::string buffer;
};

// Makes `buffer` at least `size` bytes long, keeping its bytes; new bytes are left unset since
// they are always written before they are read.
void grow(std::string& buffer, std::size_t size) {
  if (buffer.size() < size) {
    buffer.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  }
}

// Reads exactly `length` bytes at `offset` into the front of `buffer`.
Result<std::string_view> read_into(const std::filesystem::path& path, std::uint64_t offset,
                                   std::size_t length, std::string& buffer) {
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  grow(buffer, length);
  std::size_t done = 0;
  while (done < length) {
    auto n = file->read_at(buffer.data() + done, length - done, offset + done);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return fail(path.string() + " is shorter than expected");
    done += *n;
  }
  return std::string_view(buffer.data(), length);
}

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

// One download attempt: GET, decode, check the digest.
Result<std::string_view> download_once(const DownloadState& state, const std::string& url,
                                       const std::string& hash, std::size_t expected,
                                       WorkerScratch& scratch) {
  auto body = state.patcher.get(url, {}, kBodyLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  auto decoded = decode_body(*body, expected, hash, scratch);
  // Only the decoded bytes are kept past this point.
  std::string().swap(*body);
  if (!decoded) return decoded;
  if (chunk_digest(*decoded) != hash) return fail("chunk " + hash + " arrived damaged");
  return decoded;
}

bool staged_already(const DownloadState& state, const std::string& hash, const NeededChunk& chunk,
                    WorkerScratch& scratch) {
  for (const auto& target : chunk.targets) {
    auto bytes = read_into(state.staged[target.file], target.offset, chunk.size, scratch.buffer);
    if (!bytes || chunk_digest(*bytes) != hash) return false;
  }
  return true;
}

Status write_targets(const DownloadState& state, const NeededChunk& chunk, std::string_view bytes) {
  for (const auto& target : chunk.targets) {
    auto file = platform::File::open_write(state.staged[target.file]);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = file->write_all_at(bytes.data(), bytes.size(), target.offset); !written) {
      return written;
    }
    if (auto closed = file->close(); !closed) return closed;
  }
  return {};
}

// Obtains one chunk and writes it to all its targets. Runs on a pool worker.
Status fetch_chunk(DownloadState& state, WorkerScratch& scratch, const std::string& hash,
                   const NeededChunk& chunk) {
  if (staged_already(state, hash, chunk, scratch)) return {};

  if (const LocalChunk* place = state.local.find(hash)) {
    auto bytes = read_into(state.local.path_of(*place), place->offset, place->size, scratch.buffer);
    if (bytes && chunk_digest(*bytes) == hash) return write_targets(state, chunk, *bytes);
  }

  const std::string url = state.patcher.chunk_url(hash);
  std::optional<Error> last;
  std::string_view bytes;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) state.patcher.clock().sleep_for(std::chrono::seconds(1 << attempt));
    auto got = download_once(state, url, hash, chunk.size, scratch);
    if (got) {
      bytes = *got;
      last.reset();
      break;
    }
    last = std::move(got.error());
  }
  if (last) return std::unexpected(std::move(*last).context("downloading " + url));

  std::uint64_t value =
      state.downloaded.fetch_add(chunk.packed, std::memory_order_relaxed) + chunk.packed;
  if (state.progress) {
    state.progress(Progress{Phase::downloading, std::min(value, state.total), state.total});
  }
  return write_targets(state, chunk, bytes);
}

}  // namespace

Result<std::string> read_at(const std::filesystem::path& path, std::uint64_t offset,
                            std::size_t length) {
  std::string buffer;
  auto bytes = read_into(path, offset, length, buffer);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return buffer;
}

std::string chunk_digest(std::string_view bytes) { return detail::blake3_hex(bytes); }

Status download_chunks(const Patcher& patcher, std::span<const std::filesystem::path> staged,
                       const NeededChunks& needed, const LocalChunkIndex& local,
                       std::uint64_t download_total, const ProgressFn& progress) {
  if (needed.empty()) return {};

  std::vector<const NeededChunks::value_type*> work;
  work.reserve(needed.size());
  for (const auto& entry : needed) work.push_back(&entry);

  DownloadState state{patcher, staged, local, download_total, progress};
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  // Workers wait for this until every thread exists, so a pool that cannot be completed fetches
  // nothing.
  std::atomic<bool> go{false};
  // Each worker stores its own failure in its slot; the first to fail claims `first_failed`.
  // Joining the threads makes the slots visible to this thread.
  std::optional<Error> failures[kDownloadWorkers];
  std::atomic<int> first_failed{-1};

  auto worker = [&](int id) {
    go.wait(false, std::memory_order_acquire);
    WorkerScratch scratch;
    while (!stop.load(std::memory_order_acquire)) {
      std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= work.size()) break;
      const auto& [hash, chunk] = *work[index];
      Status status;
      try {
        status = fetch_chunk(state, scratch, hash, chunk);
      } catch (const std::bad_alloc&) {
        status = std::unexpected(Error::from_errno(ENOMEM));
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
      spawn_error = Error(e.code().message());
      stop.store(true, std::memory_order_release);
    }
    go.store(true, std::memory_order_release);
    go.notify_all();
  }  // Joins every worker.

  if (spawn_error) return std::unexpected(std::move(*spawn_error));
  if (int id = first_failed.load(std::memory_order_acquire); id >= 0) {
    return std::unexpected(std::move(*failures[id]));
  }
  return {};
}

}  // namespace wrenpatch
