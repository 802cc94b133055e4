// Small helpers for the engine tests: temporary folders, file I/O, a fake clock, BLAKE3 and zstd.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wrenpatch/clock.hpp"

namespace wrenpatch::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Writes `bytes` to `path`, creating parent folders.
void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);

// BLAKE3 of the bytes as lowercase hex, and a zstd frame of the bytes.
std::string blake3_hex(std::string_view bytes);
std::string zstd_compress(std::string_view bytes, int level = 3);

// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t size, std::uint64_t seed);

// A clock that never waits: `sleep_for` records the pause and advances `now`. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  std::chrono::system_clock::time_point now() const override;
  void sleep_for(std::chrono::milliseconds duration) const override;
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::system_clock::time_point now_;
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace wrenpatch::testing
