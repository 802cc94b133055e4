// Pack files and their index: a faster way to fetch many small chunk objects.
//
// Every chunk object stays where the store format puts it (`chunks/xx/<hash>`), so any reader of
// the format keeps working. Beside them the publisher may write pack files, `packs/xx/<hash>`
// (named by the BLAKE3 digest of their whole content), each holding runs of small chunk objects
// back to back, byte for byte as they are stored singly, and one index per platform,
// `<platform>/packs.idx`, that tells where in which pack each chunk object of the latest release
// lies. The engine then fetches neighbouring chunks with one HTTP range request instead of one
// request each; every chunk is still checked against its digest, and anything missing or wrong
// (no index, no range support, a short answer, a damaged chunk) falls back to the single objects.
//
// Index layout (all integers little-endian):
//   magic "WRENPIDX" (8 bytes), version u32 = 1, pack count u32, entry count u32
//   per pack:  digest (32 bytes), size in bytes u64
//   per entry: chunk digest (32 bytes), pack number u32, offset u64, length u32
// A valid index has exactly that length, every entry inside its pack, no two entries of one pack
// overlapping, no chunk listed twice, and no entry longer than the largest response body.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "digest.hpp"
#include "wrenpatch/error.hpp"

namespace wrenpatch::detail {


struct PackFile {
  Digest digest{};
  std::uint64_t size = 0;
  friend bool operator==(const PackFile&, const PackFile&) = default;
};

struct PackEntry {
  Digest chunk{};
  std::uint32_t pack = 0;  // index into `PackIndex::packs`
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  friend bool operator==(const PackEntry&, const PackEntry&) = default;
};

struct PackIndex {
  std::vector<PackFile> packs;
  std::vector<PackEntry> entries;
  friend bool operator==(const PackIndex&, const PackIndex&) = default;
};

inline constexpr std::uint32_t kPackIndexVersion = 1;

// Reads an index; the error names what is wrong with it.
Result<PackIndex> parse_pack_index(std::string_view bytes);

// The exact bytes of an index. The index must be valid.
std::string serialize_pack_index(const PackIndex& index);

// "packs/xx/<hex digest>", the pack's address relative to the content base URL.
std::string pack_path(const Digest& digest);


}  // namespace wrenpatch::detail
