// The compressed forms of a store's files that the publisher writes and reads back: gzip for the
// manifests, one zstd frame for the pack indexes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"

namespace wrenpatch::publisher {

// One gzip member of at most `limit` bytes, unpacked; an error says what is wrong with it.
Result<std::string> gunzip(std::string_view packed, std::uint64_t limit);
// The bytes as one zstd frame that states their length.
Result<std::string> zstd_frame(std::string_view bytes);
// One zstd frame that states its length, of at most `limit` bytes, unpacked.
Result<std::string> unzstd(std::string_view packed, std::uint64_t limit);

}  // namespace wrenpatch::publisher
