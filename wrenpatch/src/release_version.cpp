// Release versions: the three-number form of the semantic versions, and their precedence.
#include "wrenpatch/release_version.hpp"

#include <algorithm>
#include <string>

#include "wrenpatch/semver.hpp"

namespace wrenpatch {

namespace {

// The three-number form of a release version ("1.0" gives 1.0.0), or nothing.
std::optional<SemVer> release_semver(std::string_view text) {
  const std::size_t core_end = std::min(text.find_first_of("-+"), text.size());
  const std::string_view core = text.substr(0, core_end);
  std::string full(core);
  const auto dots = std::count(core.begin(), core.end(), '.');
  if (dots > 2) return std::nullopt;
  for (auto i = dots; i < 2; ++i) full += ".0";
  full += text.substr(core_end);
  return parse_semver(full);
}

}  // namespace

bool is_release_version(std::string_view text) { return release_semver(text).has_value(); }

std::optional<std::strong_ordering> compare_release_versions(std::string_view a,
                                                             std::string_view b) {
  auto left = release_semver(a);
  auto right = release_semver(b);
  if (!left || !right) return std::nullopt;
  return precedence(*left, *right);
}

}  // namespace wrenpatch
