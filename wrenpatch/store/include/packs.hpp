// Pack files for a release's small chunk objects, and the release's pack index: the writing side
// of the store's packs, which the publisher uses.
//
// Small chunk objects are also copied into pack files, STORE/packs/xx/<digest>, and the release's
// pack index says where each of its small objects lies in them (see pack_index.hpp); the
// publisher writes the index where the store layout puts it (store_layout.hpp). Packing is planned
// first, from the release's chunk objects (as its manifest lists them) and the store's previous
// index alone (plan_packs), and then written (write_packs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pack_index.hpp"
#include "wrenpatch/error.hpp"

namespace wrenpatch::publisher {

// Chunk objects up to this size also go into packs; larger ones gain little, since their transfer
// outlasts a round trip anyway.
inline constexpr std::uint32_t kPackableObject = 256 << 10;
// A pack is closed once the next object would take it over this many bytes.
inline constexpr std::uint64_t kPackTarget = 16 << 20;

// Compressed bytes of chunk objects, by hex hash.
using ObjectBytes = std::unordered_map<std::string, std::string>;

// One chunk object of a release, as its manifest names it: the chunk's hash (hex) and the
// object's packed size (0: not stored as an object).
struct ReleaseObject {
  std::string_view hash;
  std::uint32_t packed = 0;
};

// What the release's pack index holds, decided before any pack is written.
struct PackPlan {
  // The release's index. Its packs from `first_new` on are the new packs: their sizes are set,
  // their digests stay zero until they are written.
  detail::PackIndex index;
  std::size_t first_new = 0;
  // For each new pack, the positions in `index.entries` of its objects, in the order they lie in
  // the pack.
  std::vector<std::vector<std::size_t>> new_packs;
};

// Plans the packs of the release whose chunk objects are `objects` (every chunk of every file, in
// manifest order) over the store's previous index `previous` (empty when there is none), of whose
// packs those with `usable[i]` still lie whole in the store.
// - The release's small objects are its chunks with 0 < packed <= kPackableObject, each hash
//   once, in manifest order.
// - One that a usable previous pack holds stays there: its previous entry is kept.
// - The others go, in manifest order, back to back into new packs; a pack takes the next object
//   while its size stays within kPackTarget, and always at least one object.
// - The index lists the kept entries, then the new packs' entries; its packs are the usable
//   previous packs that still hold one of the release's objects, in their previous order, then
//   the new packs.
PackPlan plan_packs(std::span<const ReleaseObject> objects, const detail::PackIndex& previous,
                    const std::vector<bool>& usable);

// Told the bytes of new packs written so far and their total, once before the first and after
// each pack.
using PackProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Writes the packs that the release's small chunk objects need, planned over the store's previous
// index (STORE/<platform>/packs.idx), and gives the bytes of the pack index of the release whose
// chunk objects are `release`, for the caller to write. A new pack's objects come from `objects`
// where it has them, else from their files in the store. New packs are named by their digest,
// flushed, and their folders flushed before this returns, so an index written after it names only
// durable packs. A failure leaves nothing but complete packs, which are harmless.
Result<std::string> write_packs(const std::filesystem::path& store, const std::string& platform,
                                std::span<const ReleaseObject> release, const ObjectBytes& objects,
                                const std::string& temp_tag, const PackProgressFn& progress = {});

}  // namespace wrenpatch::publisher
