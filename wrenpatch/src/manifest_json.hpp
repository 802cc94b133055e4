// What the manifest's writer tells the rest of the engine about its text.
#pragma once

#include <cstdint>

#include "wrenpatch/manifest.hpp"

namespace wrenpatch::detail {

// At least the length of `serialize_manifest(manifest)` when nothing in it needs escaping: every
// number counted at its longest and every file with an `exec` flag. The writer reserves this much;
// the disk-space check counts it for the installed record.
std::uint64_t serialized_size_bound(const Manifest& manifest);

}  // namespace wrenpatch::detail
