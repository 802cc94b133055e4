// Small helpers for the engine tests: temporary folders, file I/O, a fake clock, BLAKE3 and zstd.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wrenpatch/clock.hpp"

namespace wrenpatch::testing {

namespace fs = std::filesystem;

// Creates a fresh, uniquely named folder under the system's temporary folder.
fs::path make_temp_dir();
// Sets or removes an environment variable of this process.
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);
// Whether environment variable names ignore case (Windows: HTTP_PROXY and http_proxy are one).
bool env_names_ignore_case();
// Clears the proxy variables (ALL_PROXY, HTTPS_PROXY, HTTP_PROXY, NO_PROXY, each in both cases)
// while it lives and puts the previous values back afterwards.
class ProxyEnv {
 public:
  ProxyEnv();
  ~ProxyEnv();
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;
  void set(const char* name, const std::string& value) { set_env(name, value); }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};
// Whether two of the names are the same variable on this system.
bool same_variable_twice(const std::vector<std::string>& names);
// The exit status of a program run by std::system (-1 when it did not exit normally).
int system_exit_status(int system_result);
// A command line run through the system's command interpreter: its exit status (as above) and
// what it wrote to standard output and standard error, together.
struct CommandRun {
  int status = -1;
  std::string output;
};
CommandRun run_command(const std::string& command);
// Whether `text` is the system's text for a missing file, or for a folder opened as a file: the
// exact strerror text on POSIX; on Windows the error code, as wine's wording differs from Windows'.
bool says_missing_file(const std::string& text);
bool says_is_folder(const std::string& text);
// Whether this process may make symbolic links (Windows allows it only to some users; wine not at
// all). Tests that need links skip, saying so, where it may not.
bool can_make_symlinks();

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

// A small file system made for one test: a tmpfs of `bytes` (a multiple of the page size) mounted
// on a fresh temporary folder, unmounted and removed at the end. `path()` is empty where it cannot
// be mounted (without the privilege to mount, and on Windows), and `why_not()` says why.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::uint64_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  const fs::path& path() const { return path_; }
  const std::string& why_not() const { return why_not_; }

 private:
  fs::path path_;
  std::string why_not_;
};

// Runs `body` in a forked child in which no thread can be started (the system refuses each with
// EAGAIN, as when it has no room for one), and gives back the text `body` returned (or what it
// threw, or how the child ended). Where that cannot be done (other systems, ThreadSanitizer),
// gives nullopt and says why in `why_not`: the test is then skipped. The child has only the
// calling thread: `body` must not need the others.
std::optional<std::string> without_new_threads(const std::function<std::string()>& body,
                                               std::string& why_not);

#ifndef _WIN32
// Everything that can be read from the descriptor until its end (a pipe's last writer closed);
// closes it.
std::string read_to_end(int fd);
#endif

// Writes `bytes` to `path`, creating parent folders.
void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);

// BLAKE3 of the bytes as lowercase hex, and a zstd frame of the bytes.
std::string blake3_hex(std::string_view bytes);
std::string zstd_compress(std::string_view bytes, int level = 3);

// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t size, std::uint64_t seed);

// A clock that never waits. `sleep_for` records the pause and moves `now` on. The monotonic
// reading moves only by `advance`: the pauses of workers that run side by side would add up there,
// where real ones overlap, and make a transfer on another worker look stalled. A test of a
// request's bounds advances it from the server's side, and `wait_for_look` tells it when the
// client has read the clock since. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void sleep_for(std::chrono::milliseconds duration) const override;
  std::vector<std::chrono::milliseconds> sleeps() const;
  // Moves both readings on by `duration`.
  void advance(std::chrono::milliseconds duration);
  // Waits at most `limit` until `steady_now` has been read since the last `advance`; true if so.
  bool wait_for_look(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable looked_;
  mutable std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
  mutable bool looked_since_advance_ = true;
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace wrenpatch::testing
