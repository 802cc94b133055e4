#include "build_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "error_context.hpp"
#include "wrenpatch/game_layout.hpp"
#include "wrenpatch/manifest.hpp"

namespace wrenpatch::publisher {

namespace fs = std::filesystem;

namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

std::string_view kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo:
      return "a fifo";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
      return "a block device";
    case fs::file_type::character:
      return "a character device";
    default:
      return "a special file";
  }
}

}  // namespace

Result<std::vector<SourceFile>> scan_build(const fs::path& root, const std::string& skip_rel) {
  std::vector<SourceFile> files;
  std::vector<std::pair<fs::path, std::string>> folders{{root, std::string()}};
  while (!folders.empty()) {
    auto [dir, prefix] = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    const std::string shown = prefix.empty() ? std::string(".") : prefix;
    if (ec) return from_error_code(ec, "reading folder " + shown);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (prefix.empty() && name == kEngineDir) continue;
      const fs::file_status status = it->symlink_status(ec);
      if (ec) return from_error_code(ec, "reading " + rel);
      switch (status.type()) {
        case fs::file_type::directory:
          if (rel != skip_rel) folders.emplace_back(it->path(), std::move(rel));
          break;
        case fs::file_type::regular: {
          if (!valid_utf8(rel)) return fail(rel + " is not a valid UTF-8 name");
          if (!is_safe_relative_path(rel)) return fail(rel + " is not a safe path for a release");
          constexpr auto kExec =
              fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
          const bool exec = (status.permissions() & kExec) != fs::perms::none;
          files.push_back({std::move(rel), it->path(), exec});
          break;
        }
        case fs::file_type::symlink:
          return fail(rel + " is a symbolic link; links are not published");
        default:
          return fail(rel + " is " + std::string(kind_of(status.type())) +
                      "; only regular files and folders are published");
      }
    }
    if (ec) return from_error_code(ec, "reading folder " + shown);
  }
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
  return files;
}

}  // namespace wrenpatch::publisher
