// Parse throughput of the manifest reader on a generated release of about 50 MiB: many files in
// nested folders, each with a few chunks, 64-digit hashes, realistic sizes. Prints the first run
// (every page of the input copy, the parser's buffers and the result freshly faulted in), the
// best of several runs on a warm heap, the same with the entries shuffled, and the writer's speed
// (MB/s, 1 MB = 10^6 bytes).
//
// Usage: manifest_parse [size_mib] [runs]
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "wrenpatch/manifest.hpp"

namespace {

std::string random_hex(std::mt19937_64& rng) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 64; i += 16) {
    std::uint64_t bits = rng();
    for (std::size_t j = 0; j < 16; ++j, bits >>= 4) out[i + j] = kDigits[bits & 0xf];
  }
  return out;
}

wrenpatch::Manifest make_release(std::size_t target_bytes) {
  std::mt19937_64 rng(42);
  wrenpatch::Manifest m;
  m.version = "2.14.0-build.3817";
  m.platform = "windows";
  m.launch = "bin/WrenSagas.exe";
  static const char* const kKinds[] = {"textures", "meshes",  "audio/music", "audio/voice",
                                       "levels",   "shaders", "locale",      "video"};
  static const char* const kExts[] = {".pak", ".bin", ".ogg", ".dds", ".json", ".bk2"};
  std::size_t approx = 0;
  for (std::size_t i = 0; approx < target_bytes; ++i) {
    wrenpatch::FileEntry f;
    f.path = std::string("data/") + kKinds[i % 8] + "/area_" + std::to_string(i / 97 % 400) +
             "/asset_" + std::to_string(i) + kExts[rng() % 6];
    f.exec = i % 500 == 0;
    f.hash = random_hex(rng);
    const std::size_t chunks = 1 + rng() % 8;  // several 1 MiB-ish chunks, the last one shorter
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::uint32_t size =
          c + 1 < chunks ? 1048576 : 1 + static_cast<std::uint32_t>(rng() % 1048576);
      const std::uint32_t packed =
          static_cast<std::uint32_t>(size * (0.3 + (rng() % 700) / 1000.0));
      f.chunks.push_back({random_hex(rng), size, packed});
      f.size += size;
    }
    approx += 120 + f.path.size() + chunks * 110;
    m.files.push_back(std::move(f));
  }
  // In byte order of path, as the publisher writes them.
  std::sort(m.files.begin(), m.files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  return m;
}

// Lets the allocator merge the blocks just freed by the previous run now, outside the timed
// region, instead of at the next run's first large allocation.
void settle_heap() {
  void* volatile block = std::malloc(64 << 20);
  std::free(block);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
  double first_parse = 0;
  double best_parse = 1e30;
  double best_parse_cpu = 1e30;  // processor time: steadier than wall time on a busy machine
  double best_write = 1e30;
};

// Parses and writes `json` `runs` times; false when the result is not `release`.
bool measure(const std::string& json, const wrenpatch::Manifest& release, int runs,
             Figures& figures) {
  for (int r = 0; r < runs; ++r) {
    const std::clock_t cpu_start = std::clock();
    auto start = std::chrono::steady_clock::now();
    auto parsed = wrenpatch::parse_manifest(json);
    const double took = seconds_since(start);
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    figures.best_parse_cpu = std::min(figures.best_parse_cpu, cpu);
    if (r == 0) figures.first_parse = took;
    figures.best_parse = std::min(figures.best_parse, took);
    if (!parsed) {
      std::fprintf(stderr, "parse failed: %s\n", parsed.error().to_string().c_str());
      return false;
    }
    if (r == 0 && *parsed != release) {
      std::fprintf(stderr, "parsed manifest differs from the generated one\n");
      return false;
    }
    start = std::chrono::steady_clock::now();
    const std::string again = wrenpatch::serialize_manifest(*parsed);
    figures.best_write = std::min(figures.best_write, seconds_since(start));
    if (again != json) return false;
    parsed = {};
    settle_heap();
  }
  return true;
}

void report(const char* what, double bytes, double seconds) {
  std::printf("%-34s %7.1f MB/s  (%.1f ms)\n", what, bytes / seconds / 1e6, seconds * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(M_MMAP_MAX) && defined(M_TRIM_THRESHOLD)
  // Keep freed memory in the heap between runs, as a long-running process does, so that the warm
  // figures measure the reader rather than the kernel's page faults (very slow on some VMs).
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 7);

  const wrenpatch::Manifest release = make_release(mib << 20);
  const std::string json = wrenpatch::serialize_manifest(release);
  std::size_t chunk_count = 0;
  for (const auto& f : release.files) chunk_count += f.chunks.size();
  std::printf("manifest: %.1f MiB, %zu files, %zu chunks\n", json.size() / 1048576.0,
              release.files.size(), chunk_count);

  Figures in_order;
  if (!measure(json, release, runs, in_order)) return 1;

  // The same entries in a random order: the reader's check for repeated paths then needs its
  // hash table.
  wrenpatch::Manifest shuffled = release;
  std::shuffle(shuffled.files.begin(), shuffled.files.end(), std::mt19937_64(7));
  const std::string shuffled_json = wrenpatch::serialize_manifest(shuffled);
  Figures out_of_order;
  if (!measure(shuffled_json, shuffled, runs, out_of_order)) return 1;

  report("parse, first run (cold memory):", json.size(), in_order.first_parse);
  report(("parse, best of " + std::to_string(runs) + ":").c_str(), json.size(),
         in_order.best_parse);
  report("parse, best processor time:", json.size(), in_order.best_parse_cpu);
  report("parse, paths not in order:", json.size(), out_of_order.best_parse);
  report("parse, not in order, processor:", json.size(), out_of_order.best_parse_cpu);
  report("serialize:", json.size(), in_order.best_write);
  return 0;
}
