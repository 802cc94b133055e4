// The versions of game releases and their order: what `wrenpatch publish` accepts and compares
// with the store's current release, and what a client with the studio's key compares with the
// installed release before it takes another (release_signature.hpp).
//
// Release versions are one to three numbers without leading zeros, separated by dots ("2",
// "1.0", "1.2.0"), optionally followed by a pre-release ("-beta.1") and build data ("+linux.7") as
// in the launcher's versions. Missing numbers count as 0, so "1", "1.0" and "1.0.0" are the same
// version; the order is the launcher's precedence (see wrenpatch/semver.hpp). Pure functions, safe
// from any thread.
#pragma once

#include <compare>
#include <optional>
#include <string_view>

namespace wrenpatch {

bool is_release_version(std::string_view text);
// The order of two versions, or nothing when either is not a release version.
std::optional<std::strong_ordering> compare_release_versions(std::string_view a,
                                                             std::string_view b);

}  // namespace wrenpatch
