// The publisher's side of a delta (the store's delta_index.hpp): one chunk compressed against the
// bytes of chunks that the players already have.
#pragma once

#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"

namespace wrenpatch::publisher {

// The delta that makes `target` from `base` (the unpacked bytes of the delta's base chunks,
// concatenated in the order the index lists them): one zstd frame that states the target's size
// and carries a checksum, of `target` compressed at `level` with `base` as a raw prefix, so that
// its matches may copy from anywhere in the bases. The frame's window spans the bases and the
// target, as a client's decoder must reach from the target's last byte back to the bases' first.
// Refused: bases over store_limits::kMaxDeltaBaseBytes, a target that is empty or over
// kMaxChunkSize, and a delta larger than a client accepts (kMaxChunkSize); the chunk object is the
// way to such a chunk.
Result<std::string> make_delta(std::string_view base, std::string_view target, int level);

}  // namespace wrenpatch::publisher
