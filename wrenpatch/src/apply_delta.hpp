// The engine's side of a delta (the store's delta_index.hpp): a chunk made from its delta and the
// bytes of its base chunks, which lie verified on the player's disk.
#pragma once

#include <span>
#include <string_view>

#include "wrenpatch/error.hpp"

namespace wrenpatch::detail {

// Decodes `delta` with `base` (its base chunks' bytes, concatenated in the index's order) as the
// raw prefix, into `target`, whose size is the chunk's. Refuses, with an error of the kind
// `Error::Kind::bad_delta` that tells the caller to fetch the chunk whole: bases over
// store_limits::kMaxDeltaBaseBytes, anything but exactly one zstd frame, a frame whose window is
// over 2^kMaxDeltaWindowLog or whose stated content size is not the target's, and a frame that
// does not decode (its checksum included). Decoding is one pass into `target` with `base` as the
// reference: no window is allocated, so the memory a delta costs is its bases and its chunk, both
// the caller's. A frame that decodes against wrong bases may still give wrong bytes: the caller
// checks the chunk's digest as for any chunk. On error `target` holds anything.
Status apply_delta(std::string_view base, std::string_view delta, std::span<char> target);

}  // namespace wrenpatch::detail
