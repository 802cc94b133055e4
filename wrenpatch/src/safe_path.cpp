// Paths inside the game folder as manifests give them: which relative paths are safe to write to,
// and how one becomes a path of the file system.
#include <filesystem>
#include <string>
#include <string_view>

#include "wrenpatch/game_layout.hpp"
#include "wrenpatch/manifest.hpp"

namespace wrenpatch {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool equals_ascii_nocase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace

bool is_safe_relative_path(std::string_view path) {
  if (path.empty()) return false;
  // A NUL would cut the name short in the system's calls, turning a checked name into another.
  if (path.find('\0') != std::string_view::npos) return false;
  // Drive letter ("C:", "C:\\dir", "C:name").
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return false;
  }
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view part = path.substr(start, end - start);
    // An empty part is a root ("/x", "\\\\server"), a doubled separator or a trailing one.
    if (part.empty() || part == "." || part == "..") return false;
    // Folder names compare without case on Windows, so ".WREN" is the engine folder there too.
    if (first && equals_ascii_nocase(part, kEngineDir)) return false;
    first = false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

std::filesystem::path game_path(const std::filesystem::path& game_dir, std::string_view rel) {
  return game_dir / utf8_path(rel);
}

}  // namespace wrenpatch
