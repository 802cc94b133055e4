// The publisher runs as a three-stage pipeline on the oneTBB pool:
//   1. read (serial, in order): streams the files one after another through a bounded buffer,
//      cuts chunks and hashes each whole file incrementally;
//   2. store (parallel): hashes each chunk and, for the first occurrence of a hash that the store
//      does not hold yet, compresses it and writes its object;
//   3. collect (serial, in order): appends the chunk to its file's entry.
// The number of chunks in flight is bounded, so memory stays proportional to the chunk size, never
// to a file's size.
#include "publish.hpp"

#include <oneapi/tbb/concurrent_unordered_map.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chunker.hpp"
#include "digest.hpp"
#include "launcher_updater/semver.hpp"
#include "pack_index.hpp"
#include "platform/file.hpp"
#include "store_layout.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/minisign.hpp"
#include "wrenpatch/release_signature.hpp"

namespace wrenpatch::publisher {

namespace {

using platform::File;

// The largest window (128 MiB) that a zstd decoder accepts without raising its limit.
constexpr int kMaxWindowLog = 27;
// Upper bound on the bytes held by chunks in flight.
constexpr std::size_t kInFlightBudget = std::size_t{512} << 20;
// One read call asks for at most this much.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

std::unexpected<Error> with_context(Error error, std::string outer) {
  return std::unexpected(std::move(error).context(std::move(outer)));
}

std::unexpected<Error> from_error_code(const std::error_code& ec, std::string outer) {
  return with_context(Error(ec.message()), std::move(outer));
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

std::string_view kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo:
      return "a fifo";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
      return "a block device";
    case fs::file_type::character:
      return "a character device";
    default:
      return "a special file";
  }
}

struct SourceFile {
  std::string rel;  // '/'-separated path inside the build
  fs::path full;
  bool exec = false;
};

// Every regular file below `root`, sorted byte-wise by relative path. `.wren` at the top and the
// folder at `skip_rel` (the store, when it lies inside the build) are left out.
Result<std::vector<SourceFile>> scan_build(const fs::path& root, const std::string& skip_rel) {
  std::vector<SourceFile> files;
  std::vector<std::pair<fs::path, std::string>> folders{{root, std::string()}};
  while (!folders.empty()) {
    auto [dir, prefix] = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    const std::string shown = prefix.empty() ? std::string(".") : prefix;
    if (ec) return from_error_code(ec, "reading folder " + shown);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (prefix.empty() && name == kEngineDir) continue;
      const fs::file_status status = it->symlink_status(ec);
      if (ec) return from_error_code(ec, "reading " + rel);
      switch (status.type()) {
        case fs::file_type::directory:
          if (rel != skip_rel) folders.emplace_back(it->path(), std::move(rel));
          break;
        case fs::file_type::regular: {
          if (!valid_utf8(rel)) return fail(rel + " is not a valid UTF-8 name");
          if (!is_safe_relative_path(rel)) return fail(rel + " is not a safe path for a release");
          constexpr auto kExec =
              fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
          const bool exec = (status.permissions() & kExec) != fs::perms::none;
          files.push_back({std::move(rel), it->path(), exec});
          break;
        }
        case fs::file_type::symlink:
          return fail(rel + " is a symbolic link; links are not published");
        default:
          return fail(rel + " is " + std::string(kind_of(status.type())) +
                      "; only regular files and folders are published");
      }
    }
    if (ec) return from_error_code(ec, "reading folder " + shown);
  }
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
  return files;
}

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
  // Last stage done, published with release and read with acquire at each hand-off. The pipeline
  // already orders the stages; this makes the order visible to race detectors too, which cannot
  // see inside the uninstrumented oneTBB library.
  std::atomic<int> stage{0};
};

// Marks one turn of a serial stage: the turn sees everything earlier turns did (which may have
// run on other threads) and publishes its own work to later turns and to the caller.
class SerialTurn {
 public:
  explicit SerialTurn(std::atomic<std::uint64_t>& turns) : turns_(turns) {
    (void)turns_.load(std::memory_order_acquire);
  }
  ~SerialTurn() { turns_.fetch_add(1, std::memory_order_release); }
  SerialTurn(const SerialTurn&) = delete;
  SerialTurn& operator=(const SerialTurn&) = delete;

 private:
  std::atomic<std::uint64_t>& turns_;
};

// One compression context per worker thread, set up once with the publish's parameters.
struct Compressor {
  struct Free {
    void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
  };
  std::unique_ptr<ZSTD_CCtx, Free> cctx;
  std::vector<std::uint8_t> out;
};

class Publisher {
 public:
  Publisher(const PublishOptions& options, fs::path store, std::vector<SourceFile> sources)
      : options_(options),
        store_(std::move(store)),
        sources_(std::move(sources)),
        chunker_(options.chunk_size),
        compressors_([this] { return make_compressor(); }) {
    // Temporary names carry a random tag, so concurrent publishes never share one.
    std::random_device random;
    std::uint8_t tag[8];
    for (auto& byte : tag) byte = static_cast<std::uint8_t>(random());
    nonce_ = detail::to_hex(tag, sizeof tag);
  }

  const std::string& nonce() const { return nonce_; }

  Result<Manifest> run(PublishSummary& summary) {
    Manifest manifest;
    manifest.version = options_.version;
    manifest.platform = options_.platform;
    manifest.launch = options_.launch;
    manifest.files.resize(sources_.size());
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      manifest.files[i].path = sources_[i].rel;
      manifest.files[i].exec = sources_[i].exec;
    }

    std::vector<std::pair<std::size_t, std::size_t>> repeats;  // (file, chunk) without packed
    ChunkReader reader(chunker_.max_size());
    std::size_t current = 0;
    blake3_hasher file_hasher;
    std::uint64_t file_size = 0;

    std::atomic<std::uint64_t> read_turns{0};
    std::atomic<std::uint64_t> collect_turns{0};

    auto read_stage = [&](tbb::flow_control& flow) -> Work* {
      const SerialTurn turn(read_turns);
      while (!failed_.load(std::memory_order_acquire)) {
        if (current == sources_.size()) break;
        const SourceFile& source = sources_[current];
        if (!reader.is_open()) {
          if (auto opened = reader.open(source.full); !opened) {
            record(std::move(opened.error()).context("reading " + source.rel));
            break;
          }
          detail::hasher_init(file_hasher);
          file_size = 0;
        }
        if (auto filled = reader.fill(); !filled) {
          record(std::move(filled.error()).context("reading " + source.rel));
          break;
        }
        auto data = reader.available();
        if (data.empty()) {
          (void)reader.close();
          manifest.files[current].size = file_size;
          manifest.files[current].hash = detail::finish_hex(file_hasher);
          ++current;
          continue;
        }
        const std::size_t len = chunker_.cut(data);
        auto work = std::make_unique<Work>();
        work->file = static_cast<std::uint32_t>(current);
        work->bytes.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
        blake3_hasher_update(&file_hasher, data.data(), len);
        file_size += len;
        reader.consume(len);
        work->stage.store(1, std::memory_order_release);
        return work.release();
      }
      flow.stop();
      return nullptr;
    };

    auto store_stage = [&](Work* work) -> Work* {
      (void)work->stage.load(std::memory_order_acquire);
      store_chunk_work(*work);
      work->stage.store(2, std::memory_order_release);
      return work;
    };

    auto collect_stage = [&](Work* work) {
      const SerialTurn turn(collect_turns);
      std::unique_ptr<Work> owned(work);
      (void)work->stage.load(std::memory_order_acquire);
      if (failed_.load(std::memory_order_acquire)) return;
      auto& chunks = manifest.files[work->file].chunks;
      if (!work->first) repeats.emplace_back(work->file, chunks.size());
      chunks.push_back(std::move(work->chunk));
    };

    const std::size_t concurrency =
        static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t budget = std::max<std::size_t>(2, kInFlightBudget / chunker_.max_size());
    const std::size_t tokens = std::min(2 * concurrency + 2, budget);
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, Work*>(tbb::filter_mode::serial_in_order, read_stage) &
            tbb::make_filter<Work*, Work*>(tbb::filter_mode::parallel, store_stage) &
            tbb::make_filter<Work*, void>(tbb::filter_mode::serial_in_order, collect_stage));
    (void)read_turns.load(std::memory_order_acquire);
    (void)collect_turns.load(std::memory_order_acquire);
    if (reader.is_open()) (void)reader.close();
    if (failed_.load(std::memory_order_acquire)) return std::unexpected(std::move(*error_));

    for (auto [file, index] : repeats) {
      auto& chunk = manifest.files[file].chunks[index];
      chunk.packed = packed_by_hash_.find(chunk.hash)->second;
    }
    if (auto synced = sync_touched_folders(); !synced) return std::unexpected(synced.error());

    summary.files = manifest.files.size();
    for (const auto& file : manifest.files) {
      summary.bytes += file.size;
      summary.chunks += file.chunks.size();
    }
    summary.new_chunks = new_chunks_.load();
    summary.added_bytes = added_bytes_.load();
    return manifest;
  }

 private:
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
    auto packed = store_chunk(work.chunk.hash, work.bytes);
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

  // Makes sure the object for `hash` is in the store; gives its packed length.
  Result<std::uint32_t> store_chunk(const std::string& hash,
                                    const std::vector<std::uint8_t>& bytes) {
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
    touched_[std::stoul(hash.substr(0, 2), nullptr, 16)].store(true, std::memory_order_relaxed);
    const fs::path temp =
        dir / ("." + hash + "." + nonce_ + "-" + std::to_string(sequence_.fetch_add(1)) + ".tmp");
    if (auto written = write_durably(temp, final_path, compressor.out.data(), packed); !written) {
      return with_context(written.error(), context);
    }
    new_chunks_.fetch_add(1, std::memory_order_relaxed);
    added_bytes_.fetch_add(packed, std::memory_order_relaxed);
    return static_cast<std::uint32_t>(packed);
  }

  Status sync_touched_folders() {
    bool any = false;
    for (std::size_t i = 0; i < touched_.size(); ++i) {
      if (!touched_[i].load()) continue;
      any = true;
      static constexpr char kDigits[] = "0123456789abcdef";
      const fs::path dir = store_ / store_layout::kChunksFolder /
                           std::string{kDigits[i >> 4], kDigits[i & 0xf]};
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

 public:
  // Writes the bytes to `temp`, flushes them to the disk and renames `temp` onto `final_path`.
  // On failure `temp` is removed and nothing exists under `final_path` that was not there before.
  static Status write_durably(const fs::path& temp, const fs::path& final_path, const void* data,
                              std::size_t size) {
    return platform::replace_durably(temp, final_path, data, size);
  }

 private:
  const PublishOptions& options_;
  fs::path store_;
  std::vector<SourceFile> sources_;
  Chunker chunker_;
  std::string nonce_;
  tbb::enumerable_thread_specific<Compressor> compressors_;
  tbb::concurrent_unordered_map<std::string, std::uint32_t> packed_by_hash_;
  std::array<std::atomic<bool>, 256> touched_{};
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> new_chunks_{0};
  std::atomic<std::uint64_t> added_bytes_{0};
  std::atomic<bool> claimed_{false};
  std::atomic<bool> failed_{false};
  std::optional<Error> error_;
};

// Chunk objects up to this size also go into packs (see pack_index.hpp); larger ones gain little,
// since their transfer outlasts a round trip anyway.
constexpr std::uint32_t kPackableObject = 256 << 10;
// A pack is closed once it holds this many bytes.
constexpr std::uint64_t kPackTarget = 16 << 20;

// Writes the packs that the release's small chunk objects need and then, atomically, the pack
// index of the release. Objects that a pack listed in the previous index already holds stay there;
// the others go, in manifest order, into new packs named by their digest. A failure leaves the
// previous index in place (packs already written are complete and harmless).
Status write_packs(const fs::path& store, const std::string& platform, const Manifest& manifest,
                   const std::string& nonce) {
  using detail::Digest;
  const fs::path index_path = store / store_layout::pack_index(platform);

  // Where the previous release's packs hold objects, as long as those packs are still there.
  std::unordered_map<std::string, std::pair<std::uint32_t, detail::PackEntry>> previous;
  detail::PackIndex index;
  std::vector<std::int64_t> kept;  // previous pack number -> number in the new index, or -1
  if (auto bytes = platform::read_file(index_path)) {
    if (auto old = detail::parse_pack_index(*bytes)) {
      kept.assign(old->packs.size(), -1);
      std::vector<char> usable(old->packs.size(), 0);
      for (std::size_t i = 0; i < old->packs.size(); ++i) {
        auto size = platform::file_size(store / detail::pack_path(old->packs[i].digest));
        usable[i] = size && *size == old->packs[i].size;
      }
      for (const detail::PackEntry& entry : old->entries) {
        if (usable[entry.pack]) {
          previous.emplace(detail::to_hex(entry.chunk.data()), std::pair{entry.pack, entry});
        }
      }
      for (std::size_t i = 0; i < old->packs.size(); ++i) {
        if (usable[i]) {
          kept[i] = static_cast<std::int64_t>(index.packs.size());
          index.packs.push_back(old->packs[i]);
        }
      }
    }
  }

  // The release's small objects in manifest order, each once.
  std::unordered_set<std::string_view> seen;
  std::vector<const Chunk*> fresh;
  for (const FileEntry& file : manifest.files) {
    for (const Chunk& chunk : file.chunks) {
      if (chunk.packed == 0 || chunk.packed > kPackableObject) continue;
      if (!seen.insert(chunk.hash).second) continue;
      if (auto it = previous.find(chunk.hash); it != previous.end()) {
        detail::PackEntry entry = it->second.second;
        entry.pack = static_cast<std::uint32_t>(kept[it->second.first]);
        index.entries.push_back(entry);
      } else {
        fresh.push_back(&chunk);
      }
    }
  }

  // New packs: objects copied back to back while the pack's digest is computed.
  std::vector<char> buffer;
  std::size_t next = 0;
  std::uint64_t sequence = 0;
  while (next < fresh.size()) {
    const fs::path temp =
        store / "packs" / ("." + nonce + "-" + std::to_string(sequence++) + ".tmp");
    if (auto made = platform::create_dirs(temp.parent_path()); !made) {
      return with_context(made.error(), "writing " + temp.parent_path().string());
    }
    auto out = File::create_truncate(temp);
    if (!out) return with_context(out.error(), "writing " + temp.string());
    blake3_hasher hasher;
    detail::hasher_init(hasher);
    const auto pack_number = static_cast<std::uint32_t>(index.packs.size());
    std::uint64_t size = 0;
    auto fill = [&]() -> Status {
      while (next < fresh.size() && (size == 0 || size + fresh[next]->packed <= kPackTarget)) {
        const Chunk& chunk = *fresh[next];
        const fs::path object = store / store_layout::chunk_object(chunk.hash);
        auto bytes = platform::read_file(object);
        if (!bytes) return with_context(bytes.error(), "reading chunk object " + object.string());
        if (bytes->size() != chunk.packed) {
          return fail("chunk object " + object.string() + " changed while being packed");
        }
        if (auto w = out->write_all(bytes->data(), bytes->size()); !w) return w;
        blake3_hasher_update(&hasher, bytes->data(), bytes->size());
        detail::PackEntry entry;
        detail::from_hex(chunk.hash, entry.chunk);
        entry.pack = pack_number;
        entry.offset = size;
        entry.length = chunk.packed;
        index.entries.push_back(entry);
        size += chunk.packed;
        ++next;
      }
      if (auto synced = out->sync(); !synced) return synced;
      return out->close();
    };
    if (auto filled = fill(); !filled) {
      (void)platform::remove_file(temp);
      return with_context(filled.error(), "writing " + temp.string());
    }
    detail::PackFile pack;
    blake3_hasher_finalize(&hasher, pack.digest.data(), pack.digest.size());
    pack.size = size;
    const fs::path final_path = store / detail::pack_path(pack.digest);
    const std::string context = "writing pack " + final_path.string();
    if (auto made = platform::create_dirs(final_path.parent_path()); !made) {
      (void)platform::remove_file(temp);
      return with_context(made.error(), context);
    }
    if (auto renamed = platform::rename_replace(temp, final_path); !renamed) {
      (void)platform::remove_file(temp);
      return with_context(renamed.error(), context);
    }
    if (auto synced = platform::sync_dir(final_path.parent_path()); !synced) {
      return with_context(synced.error(), context);
    }
    index.packs.push_back(pack);
  }

  // A new pack's name is durable (its folder was flushed), but its folder may be new as well, and
  // so may the packs folder: their names must be on the disk before an index names the pack.
  if (sequence > 0) {
    const fs::path packs = store / store_layout::kPacksFolder;
    for (const fs::path& dir : {packs, store}) {
      if (auto synced = platform::sync_dir(dir); !synced) {
        return with_context(synced.error(), "flushing " + dir.string());
      }
    }
  }

  // Packs that no entry uses any more are left out of the index.
  std::vector<std::int64_t> renumber(index.packs.size(), -1);
  for (const detail::PackEntry& entry : index.entries) renumber[entry.pack] = 0;
  detail::PackIndex final_index;
  for (std::size_t i = 0; i < index.packs.size(); ++i) {
    if (renumber[i] == 0) {
      renumber[i] = static_cast<std::int64_t>(final_index.packs.size());
      final_index.packs.push_back(index.packs[i]);
    }
  }
  final_index.entries = std::move(index.entries);
  for (detail::PackEntry& entry : final_index.entries) {
    entry.pack = static_cast<std::uint32_t>(renumber[entry.pack]);
  }

  const std::string bytes = detail::serialize_pack_index(final_index);
  const fs::path temp = index_path.parent_path() / (".packs.idx." + nonce + ".tmp");
  if (auto made = platform::create_dirs(index_path.parent_path()); !made) {
    return with_context(made.error(), "writing " + index_path.string());
  }
  if (auto written = Publisher::write_durably(temp, index_path, bytes.data(), bytes.size());
      !written) {
    return with_context(written.error(), "writing " + index_path.string());
  }
  return {};
}

// The signature file of the release whose manifest is `text` (`options.sign`), written as
// <platform>/latest.json.minisig; without a signer, an earlier release's signature is removed, as
// it no longer belongs to the manifest.
Status write_signature(const PublishOptions& options, const fs::path& platform_dir,
                       const std::string& text, const std::string& nonce) {
  const fs::path target = platform_dir / store_layout::kManifestSignatureName;
  const std::string context = "writing " + target.string();
  if (!options.sign) {
    if (platform::exists(target)) {
      if (auto removed = platform::remove_file(target); !removed) {
        return with_context(removed.error(), "removing " + target.string());
      }
    }
    return {};
  }
  std::uint64_t time = static_cast<std::uint64_t>(
      std::max<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count(),
                          0));
  // The store's current signature (read, not verified: the store is the publisher's own).
  if (auto current = platform::read_file(target)) {
    if (auto signature = minisign::decode_signature_file(*current)) {
      if (auto release = parse_signed_release_comment(signature->trusted_comment);
          release && release->time >= time) {
        time = release->time + 1;
      }
    }
  }
  const std::string comment = signed_release_comment({options.platform, options.version, time});
  auto file = options.sign(text, comment);
  if (!file)
    return with_context(file.error(), "signing " + options.platform + " " + options.version);
  const fs::path temp = platform_dir / (".latest.json.minisig." + nonce + ".tmp");
  if (auto written = Publisher::write_durably(temp, target, file->data(), file->size()); !written) {
    return with_context(written.error(), context);
  }
  return {};
}

// The three-number form of a release version ("1.0" gives 1.0.0), or nothing.
std::optional<launcher::updater::SemVer> release_semver(std::string_view text) {
  const std::size_t core_end = std::min(text.find_first_of("-+"), text.size());
  const std::string_view core = text.substr(0, core_end);
  std::string full(core);
  const auto dots = std::count(core.begin(), core.end(), '.');
  if (dots > 2) return std::nullopt;
  for (auto i = dots; i < 2; ++i) full += ".0";
  full += text.substr(core_end);
  return launcher::updater::parse_semver(full);
}

std::string version_rule() {
  return "a version is numbers separated by dots, such as 1.2.0 (1.2 and 2 also do), optionally "
         "with a pre-release such as 1.2.0-beta.1";
}

// Refuses a version below the store's current release, or equal to it unless the release is the
// same (checked once the new manifest exists). Sets `current` to the store's manifest when its
// version is the same as the new one.
Status check_against_store(const PublishOptions& options, const fs::path& latest,
                           std::optional<Manifest>& current) {
  if (options.allow_downgrade || !platform::exists(latest)) return {};
  const std::string advice = "; pass --allow-downgrade to publish over it anyway";
  auto text = platform::read_file(latest);
  if (!text) return with_context(text.error(), "reading the current release " + latest.string());
  auto manifest = parse_manifest(*text);
  if (!manifest) {
    return with_context(manifest.error(), "reading the current release " + latest.string() +
                                              " (to compare versions" + advice + ")");
  }
  const auto order = compare_release_versions(options.version, manifest->version);
  if (!order) {
    return fail("the store's current release " + latest.string() + " has version \"" +
                manifest->version + "\", which cannot be compared with " + options.version +
                advice);
  }
  if (*order < 0) {
    return fail("version " + options.version + " is lower than the store's current release " +
                manifest->version + " (" + latest.string() + "): players would go back" + advice);
  }
  if (*order == 0) current = std::move(*manifest);
  return {};
}

Status check_options(const PublishOptions& options) {
  if (options.version.empty()) return fail("the version must not be empty");
  if (!release_semver(options.version)) {
    return fail("version \"" + options.version + "\" is not a release version: " + version_rule());
  }
  if (options.platform.empty() || options.platform.find_first_of("/\\") != std::string::npos ||
      !is_safe_relative_path(options.platform)) {
    return fail("platform \"" + options.platform + "\" is not a plain folder name");
  }
  if (options.level < ZSTD_minCLevel() || options.level > ZSTD_maxCLevel()) {
    return fail("compression level " + std::to_string(options.level) + " is out of range (" +
                std::to_string(ZSTD_minCLevel()) + " to " + std::to_string(ZSTD_maxCLevel()) + ")");
  }
  if (!Chunker::valid_average(options.chunk_size)) {
    return fail("chunk size " + std::to_string(options.chunk_size) + " is out of range (" +
                std::to_string(Chunker::kMinAverage) + " to " +
                std::to_string(Chunker::kMaxAverage) + " bytes)");
  }
  return {};
}

Result<PublishSummary> publish_unguarded(const PublishOptions& options,
                                         const std::function<void(std::string_view)>& note) {
  if (auto checked = check_options(options); !checked) return std::unexpected(checked.error());

  std::error_code ec;
  const fs::file_status input_status = fs::status(options.input, ec);
  if (input_status.type() == fs::file_type::not_found) {
    return fail("build folder " + options.input.string() + " does not exist");
  }
  if (ec) return from_error_code(ec, "reading build folder " + options.input.string());
  if (input_status.type() != fs::file_type::directory) {
    return fail("build folder " + options.input.string() + " is not a folder");
  }
  const fs::path input = fs::canonical(options.input, ec);
  if (ec) return from_error_code(ec, "reading build folder " + options.input.string());

  // The store may not exist yet; nothing is created before the build has been checked.
  const fs::path store = fs::weakly_canonical(options.output, ec);
  if (ec) return from_error_code(ec, "reading store folder " + options.output.string());
  std::string skip;
  if (const fs::path inside = store.lexically_relative(input); !inside.empty()) {
    skip = inside.generic_string();
    if (skip == ".") return fail("the store folder must not be the build folder");
    if (skip == ".." || skip.starts_with("../")) skip.clear();
  }

  auto sources = scan_build(input, skip);
  if (!sources) return with_context(sources.error(), "scanning " + options.input.string());
  const bool launch_found =
      std::binary_search(sources->begin(), sources->end(), SourceFile{options.launch, {}, false},
                         [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
  if (!launch_found) {
    return fail("the launch program " + options.launch + " is not a file of the build");
  }
#ifndef _WIN32  // Windows files have no executable bit; anything there can be started
  const auto launch_file =
      std::lower_bound(sources->begin(), sources->end(), options.launch,
                       [](const SourceFile& a, const std::string& rel) { return a.rel < rel; });
  if (!launch_file->exec) {
    return fail("the launch program " + options.launch +
                " is not executable; players could not start it (chmod +x it in the build)");
  }
#endif
  if (note) note("found " + std::to_string(sources->size()) + " files in " + input.string());

  const fs::path platform_dir = store / options.platform;
  const fs::path latest = platform_dir / store_layout::kManifestName;
  std::optional<Manifest> same_version;
  if (auto checked = check_against_store(options, latest, same_version); !checked) {
    return std::unexpected(checked.error());
  }

  if (auto made = platform::create_dirs(store); !made) {
    return with_context(made.error(), "creating store folder " + options.output.string());
  }

  Publisher publisher(options, store, std::move(*sources));
  PublishSummary summary;
  auto manifest = publisher.run(summary);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Republishing the same build under its version changes nothing; other contents under the same
  // version would reach only the players who have not updated yet.
  if (same_version && *same_version != *manifest) {
    return fail("version " + options.version + " is already the store's current release (" +
                latest.string() +
                ") with other contents; publish a higher version, or pass --allow-downgrade to "
                "replace it");
  }
  if (note) {
    note("stored " + std::to_string(summary.new_chunks) + " new chunk objects (" +
         std::to_string(summary.added_bytes) + " bytes) for " + std::to_string(summary.chunks) +
         " chunks");
  }

  if (auto packed = write_packs(store, options.platform, *manifest, publisher.nonce()); !packed) {
    return std::unexpected(std::move(packed.error()));
  }
  if (note) note("wrote the pack index");

  const std::string context = "writing " + latest.string();
  if (auto made = platform::create_dirs(platform_dir); !made) {
    return with_context(made.error(), context);
  }
  const std::string text = serialize_manifest(*manifest);
  // The gzip copy, for servers that send a file's precompressed twin to clients that accept it: a
  // large game's manifest is most of a small update's bytes. It goes first, so that it is never
  // older than the plain file; until the plain file follows, either copy names only durable
  // objects, so a reader of either gets a release it can install.
  if (auto signed_ok = write_signature(options, platform_dir, text, publisher.nonce());
      !signed_ok) {
    return std::unexpected(std::move(signed_ok.error()));
  }
  if (note && options.sign) note("signed the release");
  const fs::path latest_gz = platform_dir / store_layout::kManifestGzipName;
  auto gz = gzip(text);
  if (!gz) return with_context(gz.error(), "writing " + latest_gz.string());
  const fs::path temp_gz = platform_dir / (".latest.json.gz." + publisher.nonce() + ".tmp");
  if (auto written = Publisher::write_durably(temp_gz, latest_gz, gz->data(), gz->size());
      !written) {
    return with_context(written.error(), "writing " + latest_gz.string());
  }
  const fs::path temp = platform_dir / (".latest.json." + publisher.nonce() + ".tmp");
  if (auto written = Publisher::write_durably(temp, latest, text.data(), text.size()); !written) {
    return with_context(written.error(), context);
  }
  if (auto synced = platform::sync_dir(platform_dir); !synced) {
    return with_context(synced.error(), context);
  }
  // The platform's folder may be new: the release is durable once its name is.
  if (auto synced = platform::sync_dir(store); !synced) {
    return with_context(synced.error(), context);
  }
  if (note) note("wrote " + latest.string());
  return summary;
}

}  // namespace

Result<std::string> gzip(std::string_view bytes) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip wrapper, whose header zlib writes with no name and time 0, so
  // the same manifest always gives the same file.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return fail("gzip: cannot start the compressor");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return fail("gzip: the manifest did not fit its bound");
  return out;
}

bool is_release_version(std::string_view text) { return release_semver(text).has_value(); }

std::optional<std::strong_ordering> compare_release_versions(std::string_view a,
                                                             std::string_view b) {
  auto left = release_semver(a);
  auto right = release_semver(b);
  if (!left || !right) return std::nullopt;
  return launcher::updater::precedence(*left, *right);
}

Result<PublishSummary> publish(const PublishOptions& options,
                               const std::function<void(std::string_view)>& note) {
  try {
    return publish_unguarded(options, note);
  } catch (const std::exception& e) {
    return fail(std::string("publishing failed: ") + e.what());
  }
}

}  // namespace wrenpatch::publisher
