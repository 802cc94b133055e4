// A move of an installed game file by file, timed: the engine's `move_game` copying a generated
// game between two folders (give them on two disks to time a real move there) and back, on every
// core or on as many threads as asked.
//
//   move_bench DIR_A DIR_B [--size-mib N] [--threads T] [--runs R]
//
// Prints one line per move: seconds, MB/s, the threads used. The game is four large files (two
// thirds of the bytes) and small ones of 4 KiB to 1 MiB, like a real game's packs and assets.
#include <blake3.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "wrenpatch/manifest.hpp"
#include "wrenpatch/move.hpp"

namespace fs = std::filesystem;

namespace {

std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Writes `size` pseudo-random bytes to `path` and gives the record's entry for it.
wrenpatch::FileEntry make_file(const fs::path& game, const std::string& rel, std::uint64_t size,
                               std::mt19937_64& random) {
  const fs::path path = game / rel;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<std::uint64_t> block(1 << 17);
  wrenpatch::FileEntry entry{rel, size, {}, false, {}};
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) word = random();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    blake3_hasher_update(&hasher, block.data(), n);
    left -= n;
  }
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  entry.hash = hex(digest, BLAKE3_OUT_LEN);
  // The move reads only sizes and hashes; the chunks need only add up.
  for (std::uint64_t at = 0; at < size; at += wrenpatch::kMaxChunkSize) {
    const auto part =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(wrenpatch::kMaxChunkSize, size - at));
    entry.chunks.push_back({std::string(64, 'a'), part, part});
  }
  return entry;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: move_bench DIR_A DIR_B [--size-mib N] [--threads T] [--runs R]\n");
    return 2;
  }
  const fs::path a = fs::absolute(argv[1]) / "game";
  const fs::path b = fs::absolute(argv[2]) / "game";
  std::uint64_t size_mib = 1024;
  int threads = 0;
  int runs = 2;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--threads") threads = std::atoi(argv[i + 1]);
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
  }
  std::optional<tbb::global_control> limit;
  if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
  fs::remove_all(a);
  fs::remove_all(b);

  std::mt19937_64 random(7);
  wrenpatch::Manifest manifest{"1.0", "linux", "pack0.bin", {}, {}};
  const std::uint64_t total = size_mib << 20;
  const std::uint64_t large = total * 2 / 3 / 4;
  for (int i = 0; i < 4; ++i) {
    manifest.files.push_back(make_file(a, "pack" + std::to_string(i) + ".bin", large, random));
  }
  std::uint64_t small_bytes = 0;
  for (int i = 0; small_bytes < total - 4 * large; ++i) {
    const std::uint64_t size =
        std::min<std::uint64_t>(4096 + random() % (1 << 20), total - 4 * large - small_bytes);
    manifest.files.push_back(
        make_file(a, "assets/" + std::to_string(i % 64) + "/" + std::to_string(i), size, random));
    small_bytes += size;
  }
  if (auto written = wrenpatch::write_installed(a, manifest); !written) {
    std::fprintf(stderr, "error: %s\n", written.error().to_string().c_str());
    return 1;
  }
  std::printf("%zu files, %llu MiB, %d threads\n", manifest.files.size(),
              static_cast<unsigned long long>(size_mib),
              threads > 0 ? threads : tbb::this_task_arena::max_concurrency());
  fs::path from = a;
  fs::path to = b;
  for (int run = 0; run < 2 * runs; ++run) {
    const auto started = std::chrono::steady_clock::now();
    auto moved = wrenpatch::move_game(
        from, to, [] { return wrenpatch::Status{}; }, {}, {}, wrenpatch::MoveWay::copy);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!moved) {
      std::fprintf(stderr, "error: %s\n", moved.error().to_string().c_str());
      return 1;
    }
    std::printf("%s -> %s: %.2f s, %.0f MB/s\n", from.c_str(), to.c_str(), seconds,
                static_cast<double>(total) / 1e6 / seconds);
    std::swap(from, to);
  }
  fs::remove_all(a);
  fs::remove_all(b);
  return 0;
}
