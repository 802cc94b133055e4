#include "chunk_pipeline.hpp"

#include <oneapi/tbb/concurrent_unordered_map.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "chunker.hpp"
#include "digest.hpp"
#include "error_context.hpp"
#include "packs.hpp"
#include "platform/file.hpp"
#include "store_layout.hpp"
#include "wrenpatch/thread_order.hpp"

namespace wrenpatch::publisher {

namespace fs = std::filesystem;

namespace {

using platform::File;

// The largest window (128 MiB) that a zstd decoder accepts without raising its limit.
constexpr int kMaxWindowLog = 27;
// Upper bound on the bytes held by chunks in flight.
constexpr std::size_t kInFlightBudget = std::size_t{512} << 20;
// One read call asks for at most this much.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;
// What keeping one object costs beyond its bytes (its hash and the map's node), roughly.
constexpr std::size_t kObjectAllowance = 128;
// Reports of the chunking phase lie at least this many bytes apart (the last one aside).
constexpr std::uint64_t kProgressStep = std::uint64_t{1} << 20;

// A file read front to back through a buffer of twice the largest chunk.
class ChunkReader {
 public:
  explicit ChunkReader(std::size_t max_chunk) : max_chunk_(max_chunk), buf_(2 * max_chunk) {}

  Status open(const fs::path& path) {
    auto file = File::open_read(path);
    if (!file) return std::unexpected(std::move(file.error()));
    file_ = std::move(*file);
    file_.advise_sequential();
    begin_ = end_ = 0;
    eof_ = false;
    return {};
  }
  bool is_open() const { return file_.is_open(); }
  Status close() { return file_.close(); }

  // Makes at least one largest chunk available, or else the rest of the file.
  Status fill() {
    while (end_ - begin_ < max_chunk_ && !eof_) {
      if (buf_.size() - begin_ < max_chunk_) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      auto n = file_.read(buf_.data() + end_, std::min(kReadPiece, buf_.size() - end_));
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) eof_ = true;
      end_ += *n;
    }
    return {};
  }

  std::span<const std::uint8_t> available() const { return {buf_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }

 private:
  std::size_t max_chunk_;
  std::vector<std::uint8_t> buf_;
  File file_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// One chunk on its way through the pipeline.
struct Work {
  std::uint32_t file = 0;
  std::vector<std::uint8_t> bytes;
  Chunk chunk;
  bool first = false;  // the first occurrence of its hash to reach the store stage
  std::string object;  // the object's bytes, when this run wrote it and it goes into packs
  // The pipeline orders the stages; each stage marks its hand-off on the item's address
  // (`order_release` when done, `order_acquire` when it takes the item) so that the race detector
  // sees that order too.
};

// One compression context per worker thread, set up once with the publish's parameters.
struct Compressor {
  struct Free {
    void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
  };
  std::unique_ptr<ZSTD_CCtx, Free> cctx;
  std::vector<std::uint8_t> out;
};

class ChunkPipeline {
 public:
  ChunkPipeline(const PublishOptions& options, fs::path store,
                const std::vector<SourceFile>& sources, std::string nonce,
                std::uint64_t total_bytes)
      : options_(options),
        store_(std::move(store)),
        sources_(sources),
        chunker_(options.chunk_size),
        nonce_(std::move(nonce)),
        compressors_([this] { return make_compressor(); }),
        reader_(chunker_.max_size()),
        progress_(options, PublishPhase::chunking, total_bytes, kProgressStep) {}

  Result<PipelineResult> run() {
    PipelineResult result = describe_sources();
    run_stages(result);
    if (reader_.is_open()) (void)reader_.close();
    if (failed_.load(std::memory_order_acquire)) return std::unexpected(std::move(*error_));

    fill_in_repeats(result.manifest);
    if (auto synced = sync_touched_folders(); !synced) return std::unexpected(synced.error());
    progress_.finish();
    result.summary = summarize(result.manifest);
    return result;
  }

 private:
  // The result before any chunk is read: the release's header and every file's path and mode.
  PipelineResult describe_sources() const {
    PipelineResult result;
    Manifest& manifest = result.manifest;
    manifest.version = options_.version;
    manifest.platform = options_.platform;
    manifest.launch = options_.launch;
    manifest.files.resize(sources_.size());
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      manifest.files[i].path = sources_[i].rel;
      manifest.files[i].exec = sources_[i].exec;
    }
    return result;
  }

  // Runs the three stages over every file until all are read or one stage fails; the stages'
  // results are visible to the caller when this returns.
  void run_stages(PipelineResult& result) {
    auto read_stage = [&](tbb::flow_control& flow) -> Work* {
      return read_chunk(flow, result.manifest);
    };

    auto store_stage = [&](Work* work) -> Work* {
      order_acquire(work);
      store_chunk_work(*work);
      order_release(work);
      return work;
    };

    auto collect_stage = [&](Work* work) { collect_chunk(work, result); };

    const std::size_t concurrency =
        static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t budget = std::max<std::size_t>(2, kInFlightBudget / chunker_.max_size());
    const std::size_t tokens = std::min(2 * concurrency + 2, budget);
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, Work*>(tbb::filter_mode::serial_in_order, read_stage) &
            tbb::make_filter<Work*, Work*>(tbb::filter_mode::parallel, store_stage) &
            tbb::make_filter<Work*, void>(tbb::filter_mode::serial_in_order, collect_stage));
    order_acquire(&read_turns_);
    order_acquire(&collect_turns_);
  }

  // The read stage: the next chunk of the files in order, or none (and the flow stopped) once
  // every file is read or anything has failed. Each file's size and digest go into `manifest` as
  // its end is reached.
  Work* read_chunk(tbb::flow_control& flow, Manifest& manifest) {
    const SerialTurn turn(&read_turns_);
    while (!failed_.load(std::memory_order_acquire)) {
      if (current_ == sources_.size()) break;
      const SourceFile& source = sources_[current_];
      if (!reader_.is_open()) {
        if (auto opened = reader_.open(source.full); !opened) {
          record(std::move(opened.error()).context("reading " + source.rel));
          break;
        }
        detail::hasher_init(file_hasher_);
        file_size_ = 0;
      }
      if (auto filled = reader_.fill(); !filled) {
        record(std::move(filled.error()).context("reading " + source.rel));
        break;
      }
      auto data = reader_.available();
      if (data.empty()) {
        (void)reader_.close();
        manifest.files[current_].size = file_size_;
        manifest.files[current_].hash = detail::finish_hex(file_hasher_);
        ++current_;
        continue;
      }
      const std::size_t len = chunker_.cut(data);
      auto work = std::make_unique<Work>();
      work->file = static_cast<std::uint32_t>(current_);
      work->bytes.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
      blake3_hasher_update(&file_hasher_, data.data(), len);
      file_size_ += len;
      reader_.consume(len);
      order_release(work.get());
      return work.release();
    }
    flow.stop();
    return nullptr;
  }

  // The collect stage: appends the chunk to its file's entry (unless anything has failed), notes
  // a repeated hash for fill_in_repeats, and keeps the object's bytes within the budget.
  void collect_chunk(Work* work, PipelineResult& result) {
    const SerialTurn turn(&collect_turns_);
    std::unique_ptr<Work> owned(work);
    order_acquire(work);
    if (failed_.load(std::memory_order_acquire)) return;
    auto& chunks = result.manifest.files[work->file].chunks;
    if (!work->first) repeats_.emplace_back(work->file, chunks.size());
    if (!work->object.empty()) {
      const std::size_t cost = work->object.size() + kObjectAllowance;
      if (kept_bytes_ + cost <= kSmallObjectsBudget) {
        kept_bytes_ += cost;
        result.small_objects.emplace(work->chunk.hash, std::move(work->object));
      }
    }
    progress_.advance(work->chunk.size);
    chunks.push_back(std::move(work->chunk));
  }

  // Gives every later occurrence of a hash the packed length its first occurrence found.
  void fill_in_repeats(Manifest& manifest) const {
    for (auto [file, index] : repeats_) {
      auto& chunk = manifest.files[file].chunks[index];
      chunk.packed = packed_by_hash_.find(chunk.hash)->second;
    }
  }

  PublishSummary summarize(const Manifest& manifest) const {
    PublishSummary summary;
    summary.files = manifest.files.size();
    for (const auto& file : manifest.files) {
      summary.bytes += file.size;
      summary.chunks += file.chunks.size();
    }
    summary.new_chunks = new_chunks_.load();
    summary.added_bytes = added_bytes_.load();
    return summary;
  }
  // Hashes the chunk and, for the first occurrence of its hash, makes sure the store holds it.
  // Later occurrences get their packed length once the pipeline has ended.
  void store_chunk_work(Work& work) {
    if (failed_.load(std::memory_order_acquire)) return;
    const auto bytes =
        std::string_view(reinterpret_cast<const char*>(work.bytes.data()), work.bytes.size());
    work.chunk.hash = detail::blake3_hex(bytes);
    work.chunk.size = static_cast<std::uint32_t>(work.bytes.size());
    auto [it, inserted] = packed_by_hash_.emplace(work.chunk.hash, 0);
    if (!inserted) return;
    work.first = true;
    auto packed = store_chunk(work.chunk.hash, work.bytes, work.object);
    if (!packed) {
      record(std::move(packed.error()));
      return;
    }
    it->second = *packed;
    work.chunk.packed = *packed;
  }

  Compressor make_compressor() const {
    Compressor c;
    c.cctx.reset(ZSTD_createCCtx());
    c.out.resize(ZSTD_compressBound(chunker_.max_size()));
    if (!c.cctx) return c;
    // Fixed parameters make the objects identical on every run: one thread per frame, the
    // content size in the header, and a window no larger than the largest chunk needs (and never
    // over what a decoder accepts by default).
    const int window =
        std::clamp(static_cast<int>(std::bit_width(chunker_.max_size() - 1)),
                   ZSTD_cParam_getBounds(ZSTD_c_windowLog).lowerBound, kMaxWindowLog);
    ZSTD_CCtx_setParameter(c.cctx.get(), ZSTD_c_compressionLevel, options_.level);
    ZSTD_CCtx_setParameter(c.cctx.get(), ZSTD_c_windowLog, window);
    ZSTD_CCtx_setParameter(c.cctx.get(), ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(c.cctx.get(), ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(c.cctx.get(), ZSTD_c_nbWorkers, 0);
    return c;
  }

  // Keeps the first failure; later ones are dropped. Only the thread that wins the exchange
  // writes `error_`, and it is read only after the pipeline has ended.
  void record(Error error) {
    if (!claimed_.exchange(true, std::memory_order_acq_rel)) {
      error_.emplace(std::move(error));
      failed_.store(true, std::memory_order_release);
    }
  }

  // Makes sure the object for `hash` is in the store; gives its packed length. An object written
  // now that is small enough for packs is also copied to `kept`.
  Result<std::uint32_t> store_chunk(const std::string& hash, const std::vector<std::uint8_t>& bytes,
                                    std::string& kept) {
    const fs::path final_path = store_ / store_layout::chunk_object(hash);
    const fs::path dir = final_path.parent_path();
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(final_path, ec);
    if (status.type() == fs::file_type::regular) {
      const auto size = fs::file_size(final_path, ec);
      if (ec) return from_error_code(ec, "reading chunk object " + final_path.string());
      return static_cast<std::uint32_t>(size);
    }
    if (status.type() != fs::file_type::not_found) {
      if (ec) return from_error_code(ec, "reading chunk object " + final_path.string());
      return fail(final_path.string() + " is not a chunk object");
    }

    Compressor& compressor = compressors_.local();
    if (!compressor.cctx) return fail("cannot create a zstd compression context");
    const std::size_t packed = ZSTD_compress2(compressor.cctx.get(), compressor.out.data(),
                                              compressor.out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(packed)) {
      return with_context(Error(ZSTD_getErrorName(packed)), "compressing chunk " + hash);
    }

    const std::string context = "writing chunk object " + final_path.string();
    if (auto made = platform::create_dirs(dir); !made) return with_context(made.error(), context);
    touched_[store_layout::fan_out_of(hash)].store(true, std::memory_order_relaxed);
    const fs::path temp =
        dir / ("." + hash + "." + nonce_ + "-" + std::to_string(sequence_.fetch_add(1)) + ".tmp");
    if (auto written = platform::replace_durably(temp, final_path, compressor.out.data(), packed);
        !written) {
      return with_context(written.error(), context);
    }
    if (packed <= kPackableObject)
      kept.assign(compressor.out.data(), compressor.out.data() + packed);
    new_chunks_.fetch_add(1, std::memory_order_relaxed);
    added_bytes_.fetch_add(packed, std::memory_order_relaxed);
    return static_cast<std::uint32_t>(packed);
  }

  Status sync_touched_folders() {
    bool any = false;
    for (std::size_t i = 0; i < touched_.size(); ++i) {
      if (!touched_[i].load()) continue;
      any = true;
      const fs::path dir = store_ / store_layout::chunk_folder(i);
      if (auto synced = platform::sync_dir(dir); !synced) {
        return with_context(synced.error(), "flushing " + dir.string());
      }
    }
    if (any) {
      // The chunks folder and the store may be new too: their names must be durable as well, or
      // a power cut loses every object below them.
      const fs::path chunks = store_ / store_layout::kChunksFolder;
      if (auto synced = platform::sync_dir(chunks); !synced) {
        return with_context(synced.error(), "flushing " + chunks.string());
      }
      if (auto synced = platform::sync_dir(store_); !synced) {
        return with_context(synced.error(), "flushing " + store_.string());
      }
    }
    return {};
  }

  const PublishOptions& options_;
  fs::path store_;
  const std::vector<SourceFile>& sources_;
  Chunker chunker_;
  std::string nonce_;
  tbb::enumerable_thread_specific<Compressor> compressors_;
  tbb::concurrent_unordered_map<std::string, std::uint32_t> packed_by_hash_;
  std::array<std::atomic<bool>, store_layout::kFanOut> touched_{};
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> new_chunks_{0};
  std::atomic<std::uint64_t> added_bytes_{0};
  std::atomic<bool> claimed_{false};
  std::atomic<bool> failed_{false};
  std::optional<Error> error_;

  // The read stage's own state, touched only in its turns.
  ChunkReader reader_;
  std::size_t current_ = 0;  // the file being read
  blake3_hasher file_hasher_{};
  std::uint64_t file_size_ = 0;

  // The collect stage's own state, touched only in its turns.
  std::vector<std::pair<std::size_t, std::size_t>> repeats_;  // (file, chunk) without packed
  std::size_t kept_bytes_ = 0;  // of the result's small_objects, allowances included
  PhaseProgress progress_;  // reported from the collect stage

  // The marks of the two serial stages' turns (see SerialTurn).
  const char read_turns_ = 0;
  const char collect_turns_ = 0;
};

}  // namespace

Result<PipelineResult> run_chunk_pipeline(const PublishOptions& options, const fs::path& store,
                                          const std::vector<SourceFile>& sources,
                                          const std::string& temp_tag,
                                          std::uint64_t total_bytes) {
  return ChunkPipeline(options, store, sources, temp_tag, total_bytes).run();
}

std::vector<ReleaseObject> release_objects(const Manifest& manifest) {
  std::vector<ReleaseObject> objects;
  for (const FileEntry& file : manifest.files) {
    for (const Chunk& chunk : file.chunks) objects.push_back({chunk.hash, chunk.packed});
  }
  return objects;
}

}  // namespace wrenpatch::publisher
