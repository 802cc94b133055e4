// Deltas and their index: a changed chunk fetched as the difference from chunks the player has.
//
// A delta makes one chunk of a release (its target) from the unpacked bytes of chunks of the
// release before it (its bases, usually the old chunks around the same place in the same file):
// it is one zstd frame of the target compressed with the bases' bytes, concatenated in the
// order listed, as a raw prefix. It lies in the store as `deltas/xx/<hash>`, named by the BLAKE3
// digest of the delta's own bytes. A release's delta index, `<platform>/releases/<manifest
// digest>.deltas.zst` (one zstd frame that states its size), lists the deltas a client may use
// for the release's chunks; the manifest states the digest and size of the unpacked index, so the
// manifest's signature covers it. A client uses a delta only when every one of its bases lies
// verified on its disk, checks what the delta makes against the chunk's digest like any chunk,
// and fetches the chunk object instead when anything is wrong. Chunk objects stay in the store as
// before: deltas only add a cheaper way to some of them.
//
// Index layout (all integers little-endian):
//   magic "WRENDIDX" (8 bytes), version u32 = 1, delta count u32, base count u32
//   per delta: target chunk digest (32 bytes), delta object digest (32 bytes),
//              delta object size u32, target size u32, first base u32, base count u16,
//              reserved u16 = 0
//   per base:  chunk digest (32 bytes)
// A delta's bases are the `base count` digests of the base list from `first base` on; deltas may
// share bases. A valid index has exactly that length and at most kMaxDeltaIndexBytes, its deltas in
// strictly increasing order of target digest (so no chunk has two), each delta with 1 to
// kMaxDeltaBases bases inside the base list and none of them its own target, delta and target
// sizes from 1 to kMaxChunkSize, and zero reserved fields.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest.hpp"
#include "wrenpatch/error.hpp"

namespace wrenpatch::detail {


struct DeltaEntry {
  Digest target{};                 // the chunk the delta makes
  Digest object{};                 // BLAKE3 of the delta object's bytes: its name in the store
  std::uint32_t object_size = 0;   // length of the delta object
  std::uint32_t target_size = 0;   // unpacked length of the chunk it makes
  std::uint32_t first_base = 0;    // index into `DeltaIndex::bases`
  std::uint16_t base_count = 0;
  friend bool operator==(const DeltaEntry&, const DeltaEntry&) = default;
};

struct DeltaIndex {
  std::vector<DeltaEntry> deltas;  // read: in strictly increasing order of `target`
  std::vector<Digest> bases;
  friend bool operator==(const DeltaIndex&, const DeltaIndex&) = default;

  // The delta that makes `target`, or null. The deltas must be in order (as read).
  const DeltaEntry* find(const Digest& target) const;
  // The bases of one of this index's deltas, in the order their bytes are concatenated.
  std::span<const Digest> bases_of(const DeltaEntry& delta) const {
    return std::span<const Digest>(bases).subspan(delta.first_base, delta.base_count);
  }
};

inline constexpr std::uint32_t kDeltaIndexVersion = 1;

// Reads an index; the error names what is wrong with it.
Result<DeltaIndex> parse_delta_index(std::string_view bytes);

// The exact bytes of an index, its deltas written in order of target digest whatever their order
// in `index`. Every delta must be valid as the reader requires, and no target listed twice.
std::string serialize_delta_index(const DeltaIndex& index);

// "deltas/xx/<hex digest>", the delta object's address relative to the content base URL.
std::string delta_path(const Digest& digest);


}  // namespace wrenpatch::detail
