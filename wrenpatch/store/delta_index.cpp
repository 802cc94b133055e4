#include "delta_index.hpp"

#include <algorithm>
#include <cstring>

#include "digest.hpp"
#include "store_layout.hpp"
#include "store_limits.hpp"

namespace wrenpatch::detail {

namespace {

using store_limits::kMaxChunkSize;
using store_limits::kMaxDeltaBases;
using store_limits::kMaxDeltaIndexBytes;

constexpr std::string_view kMagic = "WRENDIDX";
constexpr std::size_t kHeaderSize = 8 + 4 + 4 + 4;
constexpr std::size_t kDeltaSize = 32 + 32 + 4 + 4 + 4 + 2 + 2;
constexpr std::size_t kBaseSize = 32;

template <class T>
T load(const char* p) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(p[i])) << (8 * i));
  }
  return value;
}

template <class T>
void store(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

bool less(const Digest& a, const Digest& b) {
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

}  // namespace

const DeltaEntry* DeltaIndex::find(const Digest& target) const {
  const auto it = std::lower_bound(
      deltas.begin(), deltas.end(), target,
      [](const DeltaEntry& delta, const Digest& key) { return less(delta.target, key); });
  return it != deltas.end() && it->target == target ? &*it : nullptr;
}

Result<DeltaIndex> parse_delta_index(std::string_view bytes) {
  if (bytes.size() > kMaxDeltaIndexBytes) {
    return fail("delta index of " + std::to_string(bytes.size()) +
                " bytes, more than the limit of " + std::to_string(kMaxDeltaIndexBytes));
  }
  if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) {
    return fail("not a delta index");
  }
  const char* p = bytes.data() + kMagic.size();
  const auto version = load<std::uint32_t>(p);
  if (version != kDeltaIndexVersion) {
    return fail("delta index version " + std::to_string(version) + " is not supported");
  }
  const auto delta_count = load<std::uint32_t>(p + 4);
  const auto base_count = load<std::uint32_t>(p + 8);
  // At most 2^32 records of 80 bytes each: no overflow in 64 bits.
  const std::uint64_t expected = kHeaderSize + std::uint64_t{delta_count} * kDeltaSize +
                                 std::uint64_t{base_count} * kBaseSize;
  if (bytes.size() < expected) return fail("delta index is truncated");
  if (bytes.size() > expected) return fail("delta index has bytes after its bases");

  DeltaIndex index;
  const char* const base_list = bytes.data() + kHeaderSize + std::size_t{delta_count} * kDeltaSize;
  index.bases.resize(base_count);
  for (std::size_t i = 0; i < base_count; ++i) {
    std::memcpy(index.bases[i].data(), base_list + i * kBaseSize, kBaseSize);
  }
  index.deltas.resize(delta_count);
  p = bytes.data() + kHeaderSize;
  for (std::size_t i = 0; i < delta_count; ++i, p += kDeltaSize) {
    DeltaEntry& delta = index.deltas[i];
    std::memcpy(delta.target.data(), p, 32);
    std::memcpy(delta.object.data(), p + 32, 32);
    delta.object_size = load<std::uint32_t>(p + 64);
    delta.target_size = load<std::uint32_t>(p + 68);
    delta.first_base = load<std::uint32_t>(p + 72);
    delta.base_count = load<std::uint16_t>(p + 76);
    const auto reserved = load<std::uint16_t>(p + 78);
    const std::string where = "delta index entry " + std::to_string(i) + ": ";
    if (reserved != 0) return fail(where + "reserved field is not zero");
    if (i > 0) {
      const Digest& previous = index.deltas[i - 1].target;
      if (previous == delta.target) return fail(where + "chunk listed twice");
      if (less(delta.target, previous)) return fail(where + "not in order of chunk digest");
    }
    if (delta.object_size == 0 || delta.object_size > kMaxChunkSize) {
      return fail(where + "bad delta size " + std::to_string(delta.object_size));
    }
    if (delta.target_size == 0 || delta.target_size > kMaxChunkSize) {
      return fail(where + "bad chunk size " + std::to_string(delta.target_size));
    }
    if (delta.base_count == 0 || delta.base_count > kMaxDeltaBases) {
      return fail(where + std::to_string(delta.base_count) + " bases, not 1 to " +
                  std::to_string(kMaxDeltaBases));
    }
    if (delta.first_base > base_count || delta.base_count > base_count - delta.first_base) {
      return fail(where + "bases lie past the end of the base list");
    }
    for (const Digest& base : index.bases_of(delta)) {
      if (base == delta.target) return fail(where + "chunk is its own base");
    }
  }
  return index;
}

std::string serialize_delta_index(const DeltaIndex& index) {
  std::vector<const DeltaEntry*> order;
  order.reserve(index.deltas.size());
  for (const DeltaEntry& delta : index.deltas) order.push_back(&delta);
  std::sort(order.begin(), order.end(),
            [](const DeltaEntry* a, const DeltaEntry* b) { return less(a->target, b->target); });
  std::string out;
  out.reserve(kHeaderSize + index.deltas.size() * kDeltaSize + index.bases.size() * kBaseSize);
  out += kMagic;
  store<std::uint32_t>(out, kDeltaIndexVersion);
  store<std::uint32_t>(out, static_cast<std::uint32_t>(index.deltas.size()));
  store<std::uint32_t>(out, static_cast<std::uint32_t>(index.bases.size()));
  for (const DeltaEntry* delta : order) {
    out.append(reinterpret_cast<const char*>(delta->target.data()), 32);
    out.append(reinterpret_cast<const char*>(delta->object.data()), 32);
    store<std::uint32_t>(out, delta->object_size);
    store<std::uint32_t>(out, delta->target_size);
    store<std::uint32_t>(out, delta->first_base);
    store<std::uint16_t>(out, delta->base_count);
    store<std::uint16_t>(out, 0);
  }
  for (const Digest& base : index.bases) out.append(reinterpret_cast<const char*>(base.data()), 32);
  return out;
}

std::string delta_path(const Digest& digest) {
  return store_layout::delta_object(to_hex(digest.data()));
}

}  // namespace wrenpatch::detail
