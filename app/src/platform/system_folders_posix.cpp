#include <array>
#include <string>
#include <system_error>

#include "platform/system_folders.hpp"

namespace launcher::platform {

std::vector<std::filesystem::path> system_folders() {
  namespace fs = std::filesystem;
  constexpr std::array<const char*, 10> kFixed = {"/usr",  "/bin", "/etc",  "/proc", "/sys",
                                                  "/dev",  "/boot", "/sbin", "/var", "/opt"};
  std::vector<fs::path> folders(kFixed.begin(), kFixed.end());
  // /lib, /lib32, /lib64, /libx32, ...: whichever this system has.
  folders.emplace_back("/lib");
  std::error_code ec;
  for (fs::directory_iterator it("/", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("lib") && name != "lib") folders.push_back(it->path());
  }
  return folders;
}

}  // namespace launcher::platform
