// hashloop: the bare floor for a full check. Hashes every regular file below a folder with our
// BLAKE3 build, each file read front to back through its own 1 MiB buffer, files spread over all
// cores by an atomic index (biggest first, so one large file does not finish last alone). The
// engine folder `.wren` is left out, as a full check leaves it out.
//
//   hashloop DIR [--threads N] [--print]
//
// Prints files, bytes, seconds and GB/s; with --print also "<hash>  <path>" per file, sorted by
// path, in the form b3sum prints, so the two can be compared.
#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Item {
  std::string path;
  std::uint64_t size = 0;
  std::string hex;
  bool ok = false;
};

constexpr std::size_t kBuffer = 1 << 20;

bool hash_one(Item& item, std::uint8_t* buffer) {
  int fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (;;) {
    ssize_t n = ::read(fd, buffer, kBuffer);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  static constexpr char kDigits[] = "0123456789abcdef";
  item.hex.resize(2 * BLAKE3_OUT_LEN);
  for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    item.hex[2 * i] = kDigits[out[i] >> 4];
    item.hex[2 * i + 1] = kDigits[out[i] & 0xf];
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hashloop DIR [--threads N] [--print]\n");
    return 2;
  }
  const fs::path root = argv[1];
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  bool print = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--print") == 0) {
      print = true;
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr, "hashloop: unknown option %s\n", argv[i]);
      return 2;
    }
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<Item> items;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory() && it->path().filename() == ".wren") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) items.push_back({it->path().string(), it->file_size(), {}, false});
  }
  if (ec) {
    std::fprintf(stderr, "hashloop: %s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return items[a].size > items[b].size; });

  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBuffer]);
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < order.size();) {
      Item& item = items[order[i]];
      item.ok = hash_one(item, buffer.get());
    }
  };
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  pool.clear();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::uint64_t bytes = 0;
  std::size_t failed = 0;
  for (const Item& item : items) {
    bytes += item.size;
    if (!item.ok) {
      ++failed;
      std::fprintf(stderr, "hashloop: cannot read %s\n", item.path.c_str());
    }
  }
  if (print) {
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.path < b.path; });
    for (const Item& item : items) std::printf("%s  %s\n", item.hex.c_str(), item.path.c_str());
  }
  std::fprintf(print ? stderr : stdout,
               "hashloop: %zu files, %llu bytes, %u threads, %.3f s, %.2f GB/s\n", items.size(),
               static_cast<unsigned long long>(bytes), threads, seconds, bytes / seconds / 1e9);
  return failed ? 1 : 0;
}
