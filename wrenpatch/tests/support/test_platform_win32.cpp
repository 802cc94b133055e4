// The parts of the test helpers that differ between systems: Windows.
#include <random>
#include <stdexcept>
#include <string>

// The test server's header brings Winsock, which must come before <windows.h>.
#include "test_server.hpp"
#include "test_util.hpp"

#include <windows.h>

namespace wrenpatch::testing {

fs::path make_temp_dir() {
  std::random_device seed;
  std::mt19937_64 rng(seed() ^ (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32));
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = "wrenpatch-test-";
    for (int i = 0; i < 6; ++i) name += kLetters[rng() % (sizeof kLetters - 1)];
    // CreateDirectoryW fails when the name exists, so the folder is ours alone.
    const fs::path path = base / name;
    if (CreateDirectoryW(path.c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

SmallFileSystem::SmallFileSystem(std::uint64_t) {
  why_not_ = "a small file system made for a test (a tmpfs mount) exists only on Linux";
}

SmallFileSystem::~SmallFileSystem() = default;

std::optional<std::string> without_new_threads(const std::function<std::string()>&,
                                               std::string& why_not) {
  why_not = "a process that cannot start threads is made with fork and a seccomp filter, which "
            "exist only on Linux";
  return std::nullopt;
}

bool says_missing_file(const std::string& text) {
  return text.ends_with("(os error 2)") || text.ends_with("(os error 3)");
}
// Opening a folder as a file is refused as "access denied".
bool says_is_folder(const std::string& text) { return text.ends_with("(os error 5)"); }

void set_env(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
// An empty value removes the variable.
void unset_env(const char* name) { _putenv_s(name, ""); }

// std::system gives the program's exit code itself.
int system_exit_status(int system_result) { return system_result; }

void TestServer::drop_connections() {
  // Nothing to do here. Winsock has no list of a process's sockets, and shutting down a socket
  // that a server worker is waiting on in select() can leave that wait hanging under wine. A
  // worker on an idle kept-alive connection ends by itself within the server's keep-alive time.
}

}  // namespace wrenpatch::testing
