// Semantic versions (major.minor.patch[-pre-release][+build]): the launcher's releases use them,
// and the game's release versions are ordered by them (wrenpatch/release_version.hpp). Plain
// values; every function here is pure and safe to call from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenpatch {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty for a release
  std::vector<std::string> build;  // build metadata identifiers (ignored for precedence)

  // The canonical text form.
  std::string to_string() const;
  // All parts equal, build metadata included.
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Parses the strict semantic-version grammar (no leading zeros in numbers or numeric pre-release
// identifiers, no empty identifiers, no surrounding blanks). Nothing on failure.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: major, minor, patch, then pre-release (a version without one ranks higher;
// identifiers compared one by one, numeric ones as numbers and below alphanumeric ones, a shorter
// list lower when all shared identifiers are equal). Build metadata plays no part.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

}  // namespace wrenpatch
