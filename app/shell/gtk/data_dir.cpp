// The per-application local data folder on Linux: `$XDG_DATA_HOME` when it is an absolute path,
// else `~/.local/share`, joined with the application's identifier.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../shell.hpp"

namespace shell {

namespace {

// The home folder from the user database (thread-safe form), or "" when there is none.
std::string home_from_passwd() {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
      entry.pw_dir == nullptr || *entry.pw_dir != '/') {
    return "";
  }
  return entry.pw_dir;
}

}  // namespace

wrenpatch::Result<std::filesystem::path> local_data_dir(std::string_view identifier) {
  namespace fs = std::filesystem;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return fs::path(xdg) / identifier;
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env == '/') home = env;
  if (home.empty()) home = home_from_passwd();
  if (home.empty()) {
    return wrenpatch::fail(
        "cannot find the local data folder: neither XDG_DATA_HOME nor a home folder is set");
  }
  return fs::path(home) / ".local" / "share" / identifier;
}

}  // namespace shell
