// download_bench: the engine's chunk download on its own, and the work it is made of.
//
//   download_bench download STORE URL STAGING [--platform P]
//       reads STORE/P/latest.json, lays out every file of the release in STAGING at its final
//       size, and times wrenpatch::download_chunks of all its chunks from URL with an empty local
//       chunk index; afterwards hashes every staged file against the manifest (not timed)
//   download_bench decode STORE [--platform P] [--threads N]
//       the same chunk objects without a network: read each from the store, zstd-decode it whole
//       and BLAKE3 it, on all cores
//   download_bench urls STORE URL [--platform P]
//       the address of every distinct chunk, one a line
//
// Figures are printed as "key=value" lines: seconds, chunks, packed and unpacked bytes, and for
// `download` the memory: rss_manifest_kib (resident after the manifest was parsed and the chunk
// map built), download_peak_kib (peak resident during the download alone, measured by resetting
// the kernel's high-water mark), beyond_manifest_kib (their difference) and maxrss_kib
// (getrusage's peak over the whole process).
#include <blake3.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "download.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/patcher.hpp"
#include "wrenpatch/survey.hpp"

namespace fs = std::filesystem;

namespace {

// Ends the process with status 1 from wherever it is called, so helpers can return plain values
// and callers need no error path. It calls std::exit, which runs no destructors of local objects
// on the stack.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "download_bench: %s\n", message.c_str());
  std::exit(1);
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot open " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// Returns only when both the read and the parse succeeded; either failure exits through die, so
// the three modes use the result unchecked.
wrenpatch::Manifest load_manifest(const fs::path& store, const std::string& platform) {
  std::string json = read_whole(store / platform / "latest.json");
  auto manifest = wrenpatch::parse_manifest(json);
  if (!manifest) die("parsing latest.json: " + manifest.error().to_string());
  return std::move(*manifest);
}

// One entry per distinct chunk hash, in the order of first occurrence.
std::vector<const wrenpatch::Chunk*> distinct_chunks(const wrenpatch::Manifest& manifest) {
  // The set holds views of the hash strings inside the manifest, and the result holds pointers
  // into it. The caller must keep the manifest alive and unchanged for as long as it uses the
  // list.
  std::unordered_set<std::string_view> seen;
  std::vector<const wrenpatch::Chunk*> out;
  for (const auto& file : manifest.files) {
    for (const auto& chunk : file.chunks) {
      if (seen.insert(chunk.hash).second) out.push_back(&chunk);
    }
  }
  return out;
}

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status, in KiB.
long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // strtol skips the blanks after the key and stops at the unit: "VmRSS:   20480 kB" gives
    // 20480.
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  // No line began with the key, or the file could not be read.
  return -1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string hex(const std::uint8_t* digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * BLAKE3_OUT_LEN, '0');
  for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    // High half of the byte first, so 0xa7 becomes "a7", the lowercase form the manifest's hashes
    // are compared in.
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return out;
}

std::string blake3_hex(const void* data, std::size_t size) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, size);
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return hex(out);
}

// Reads the file in pieces of buffer.size() bytes, so the caller must pass a buffer that is not
// empty: a read of zero bytes returns 0 and would look like the end of the file. A file that
// cannot be opened counts as a mismatch.
bool file_matches(const fs::path& path, const std::string& expected, std::vector<char>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  // The loop ends on 0 at the end of the file and on -1 after a read error; the test of n keeps a
  // partly read file from counting as a match.
  return n == 0 && hex(out) == expected;
}

int run_download(const fs::path& store, const std::string& url, const fs::path& staging,
                 const std::string& platform) {
  const wrenpatch::Manifest manifest = load_manifest(store, platform);

  wrenpatch::NeededChunks needed;
  std::vector<fs::path> staged;
  std::uint64_t unpacked = 0;
  for (const auto& file : manifest.files) {
    // Taken before the emplace_back below, so it is the index this file gets in `staged`. Chunk
    // targets name their file by this index, so the order of `staged` must not change afterwards.
    const auto position = static_cast<std::uint32_t>(staged.size());
    // This reference is good only until the next emplace_back may move the elements, so it is not
    // used beyond this turn of the loop.
    const fs::path& path = staged.emplace_back(wrenpatch::game_path(staging, file.path));
    fs::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(file.size)) != 0) {
      die("cannot lay out " + path.string() + ": " + std::strerror(errno));
    }
    ::close(fd);
    std::uint64_t offset = 0;
    for (const auto& chunk : file.chunks) {
      // A chunk that occurs again gets another target but is counted once. For a file made of A
      // (100 bytes), B (50) and A, the targets of A are offsets 0 and 150, B has 100, and
      // `unpacked` grows by 150 while the file is 250 bytes long.
      auto [it, added] = needed.try_emplace(chunk.hash);
      if (added) {
        it->second.size = chunk.size;
        it->second.packed = chunk.packed;
        unpacked += chunk.size;
      }
      it->second.targets.push_back({position, offset});
      offset += chunk.size;
    }
  }
  std::uint64_t packed = 0;
  for (const auto& [hash, chunk] : needed) packed += chunk.packed;

  // Taken once the manifest and the chunk map are in memory and before the peak is reset, as it is
  // the base subtracted from the download's peak.
  const long rss_manifest = status_kib("VmRSS:");
  // "5" resets the peak resident size, so VmHWM afterwards covers the download alone.
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }

  // Set up before the clock starts, like the patcher and the empty index, so that `seconds` covers
  // download_chunks alone.
  wrenpatch::global_http_init();
  const wrenpatch::Patcher patcher(staging, url);
  const wrenpatch::LocalChunkIndex local;
  const auto start = std::chrono::steady_clock::now();
  auto done = wrenpatch::download_chunks(patcher, staged, needed, local, packed, {});
  const double seconds = seconds_since(start);
  // Read before the verification below, whose buffer and hashing would otherwise count towards the
  // peak.
  const long download_peak = status_kib("VmHWM:");
  if (!done) die("download failed: " + done.error().to_string());

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f\n", seconds);
  std::printf("chunks=%zu\n", needed.size());
  std::printf("packed_bytes=%llu\n", static_cast<unsigned long long>(packed));
  std::printf("unpacked_bytes=%llu\n", static_cast<unsigned long long>(unpacked));
  // Decimal megabytes of compressed data: 300000000 packed bytes in 2 s print as 150.0. The decode
  // mode reports its rate on unpacked bytes instead, so the two are not directly comparable.
  std::printf("packed_mb_per_s=%.1f\n", packed / seconds / 1e6);
  std::printf("rss_manifest_kib=%ld\n", rss_manifest);
  std::printf("download_peak_kib=%ld\n", download_peak);
  std::printf("beyond_manifest_kib=%ld\n", download_peak - rss_manifest);
  // Linux gives ru_maxrss in KiB, so it needs no conversion.
  std::printf("maxrss_kib=%ld\n", usage.ru_maxrss);
  // Pushes the figures out before the hashing, which can take a while, even when stdout is a pipe
  // or a file.
  std::fflush(stdout);

  // Not timed: every staged file must now hold its release bytes.
  std::vector<char> buffer(1 << 20);
  for (const auto& file : manifest.files) {
    const fs::path path = wrenpatch::game_path(staging, file.path);
    // The figures are already printed at this point, so a script has to look at the exit status or
    // the "verified=" line to know that the files were right.
    if (!file_matches(path, file.hash, buffer)) die(path.string() + " came out wrong");
  }
  std::printf("verified=%zu files\n", manifest.files.size());
  return 0;
}

// Lets unique_ptr free the decoder on each way out of a worker, the early returns included.
struct DctxFree {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

int run_decode(const fs::path& store, const std::string& platform, unsigned threads) {
  const wrenpatch::Manifest manifest = load_manifest(store, platform);
  const auto chunks = distinct_chunks(manifest);
  // Each fetch_add hands out one index to one worker, so no chunk is decoded twice. Relaxed order
  // is enough because `chunks` is complete before the threads start and is only read after that.
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> packed{0}, unpacked{0};
  // A worker that fails sets this and stops, while the others go on through the list. It is read
  // after all have joined, and then no figures are printed.
  std::atomic<bool> bad{false};

  const auto start = std::chrono::steady_clock::now();
  auto worker = [&] {
    // One decoder and one pair of buffers per thread, reused from chunk to chunk; a decoder must
    // not be used by two threads at once.
    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    std::vector<char> body, out;
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < chunks.size();) {
      const wrenpatch::Chunk& chunk = *chunks[i];
      const std::string hash = chunk.hash;
      // Objects are grouped by the first two digits of their hash: ab12... lies at
      // chunks/ab/ab12...
      const fs::path path = store / "chunks" / hash.substr(0, 2) / hash;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::fprintf(stderr, "download_bench: cannot open %s\n", path.c_str());
        bad = true;
        return;
      }
      // The spare byte lets the end of the file show without growing the buffer: with packed =
      // 1000 the first read can bring 1000 bytes, and the next asks for 1 and gets 0.
      body.resize(chunk.packed + 1);
      std::size_t have = 0;
      ssize_t n;
      while ((n = ::read(fd, body.data() + have, body.size() - have)) > 0) {
        have += static_cast<std::size_t>(n);
        // Keeps the room left above zero, since a read into a full buffer would return 0 and pass
        // for the end of the file.
        if (have == body.size()) body.resize(body.size() * 2);
      }
      ::close(fd);
      // Also one byte more than expected: a chunk of the stated size never fills the buffer, so a
      // full one means too much output and ends the decode loop.
      out.resize(chunk.size + 1);
      // Drops whatever the previous chunk left in the decoder, so each object starts as a new
      // frame.
      ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
      ZSTD_inBuffer in{body.data(), have, 0};
      ZSTD_outBuffer to{out.data(), out.size(), 0};
      // Starts as "not finished", so an empty object, for which the loop never runs, is reported
      // as bad.
      std::size_t rc = 1;
      while (in.pos < in.size) {
        rc = ZSTD_decompressStream(dctx.get(), &to, &in);
        if (ZSTD_isError(rc) || to.pos == to.size) break;
      }
      // Zero means the frame was decoded and flushed completely; a truncated object uses up its
      // input with rc still above zero. Only the to.pos bytes produced are hashed, as the rest of
      // `out` may hold older data.
      if (ZSTD_isError(rc) || rc != 0 || blake3_hex(out.data(), to.pos) != hash) {
        std::fprintf(stderr, "download_bench: %s does not decode to its hash\n", path.c_str());
        bad = true;
        return;
      }
      packed += have;
      unpacked += to.pos;
    }
  };
  {
    // The jthreads join when this scope closes, so the time, the totals and `bad` are final below
    // it. Each thread gets a copy of the lambda, but the copies refer to the same counters.
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  }
  const double seconds = seconds_since(start);
  if (bad) return 1;
  std::printf("seconds=%.3f\n", seconds);
  std::printf("chunks=%zu\n", chunks.size());
  std::printf("threads=%u\n", threads);
  std::printf("packed_bytes=%llu\n", static_cast<unsigned long long>(packed.load()));
  std::printf("unpacked_bytes=%llu\n", static_cast<unsigned long long>(unpacked.load()));
  std::printf("unpacked_mb_per_s=%.1f\n", unpacked.load() / seconds / 1e6);
  return 0;
}

int run_urls(const fs::path& store, const std::string& url, const std::string& platform) {
  const wrenpatch::Manifest manifest = load_manifest(store, platform);
  // Serves only to build the addresses, so they come from the same class the download uses.
  const wrenpatch::Patcher patcher(".", url);
  for (const auto* chunk : distinct_chunks(manifest)) {
    std::printf("%s\n", patcher.chunk_url(chunk->hash).c_str());
  }
  return 0;
}

// Returns 2 for a wrong command line, apart from the 1 of a run that failed.
int usage() {
  std::fprintf(stderr,
               "usage: download_bench download STORE URL STAGING [--platform P]\n"
               "       download_bench decode STORE [--platform P] [--threads N]\n"
               "       download_bench urls STORE URL [--platform P]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string platform = WRENPATCH_PLATFORM_NAME;
  // hardware_concurrency may return 0 when the number is not known.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option given last, without its value, fails this test and ends in the usage message
    // through the "--" branch.
    if (args[i] == "--platform" && i + 1 < args.size()) {
      platform = args[++i];
    } else if (args[i] == "--threads" && i + 1 < args.size()) {
      // atoi gives 0 for text that is not a number, so "abc", 0 and -3 all become one thread.
      threads = static_cast<unsigned>(std::max(1, std::atoi(args[++i].c_str())));
    } else if (args[i].starts_with("--")) {
      return usage();
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.empty()) return usage();
  const std::string& mode = positional[0];
  // The counts include the mode itself: download, STORE, URL and STAGING make 4.
  if (mode == "download" && positional.size() == 4) {
    return run_download(positional[1], positional[2], positional[3], platform);
  }
  if (mode == "decode" && positional.size() == 2)
    return run_decode(positional[1], platform, threads);
  if (mode == "urls" && positional.size() == 3) {
    return run_urls(positional[1], positional[2], platform);
  }
  return usage();
}
