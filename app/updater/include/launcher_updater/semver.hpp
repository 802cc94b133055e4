// The launcher's versions: the semantic versions of the base part (wrenpatch/semver.hpp), which
// the game's release versions share, and the leading "v" that announced versions may carry.
#pragma once

#include <string_view>

#include "wrenpatch/semver.hpp"

namespace launcher::updater {

using wrenpatch::parse_semver;
using wrenpatch::precedence;
using wrenpatch::SemVer;

// `text` without its leading "v" characters ("vv1.2.0" gives "1.2.0").
std::string_view strip_v(std::string_view text);

}  // namespace launcher::updater
