// Finding the files of a game build that a release publishes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "wrenpatch/error.hpp"

namespace wrenpatch::publisher {

struct SourceFile {
  std::string rel;  // '/'-separated path inside the build
  std::filesystem::path full;
  bool exec = false;
};

// Every regular file below `root`, sorted byte-wise by relative path. `.wren` at the top and the
// folder at `skip_rel` (the store, when it lies inside the build) are left out. Symbolic links,
// special files and names that are not valid UTF-8 or not safe as release paths are refused,
// naming the path.
Result<std::vector<SourceFile>> scan_build(const std::filesystem::path& root,
                                           const std::string& skip_rel);

}  // namespace wrenpatch::publisher
