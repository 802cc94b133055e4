#include "pack_index.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "digest.hpp"
#include "store_layout.hpp"
#include "store_limits.hpp"

namespace wrenpatch::detail {

namespace {

using store_limits::kBodyLimit;

constexpr std::string_view kMagic = "WRENPIDX";
constexpr std::size_t kHeaderSize = 8 + 4 + 4 + 4;
constexpr std::size_t kPackSize = 32 + 8;
constexpr std::size_t kEntrySize = 32 + 4 + 8 + 4;

template <class T>
T load(const char* p) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return value;
}

template <class T>
void store(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

}  // namespace

Result<PackIndex> parse_pack_index(std::string_view bytes) {
  if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) {
    return fail("not a pack index");
  }
  const char* p = bytes.data() + kMagic.size();
  const auto version = load<std::uint32_t>(p);
  if (version != kPackIndexVersion) {
    return fail("pack index version " + std::to_string(version) + " is not supported");
  }
  const auto pack_count = load<std::uint32_t>(p + 4);
  const auto entry_count = load<std::uint32_t>(p + 8);
  const std::uint64_t expected =
      kHeaderSize + std::uint64_t{pack_count} * kPackSize + std::uint64_t{entry_count} * kEntrySize;
  if (bytes.size() < expected) return fail("pack index is truncated");
  if (bytes.size() > expected) return fail("pack index has bytes after its entries");

  PackIndex index;
  p = bytes.data() + kHeaderSize;
  index.packs.resize(pack_count);
  for (PackFile& pack : index.packs) {
    std::memcpy(pack.digest.data(), p, 32);
    pack.size = load<std::uint64_t>(p + 32);
    p += kPackSize;
  }
  index.entries.resize(entry_count);
  std::unordered_set<Digest, DigestHash> seen;
  seen.reserve(entry_count);
  for (std::size_t i = 0; i < entry_count; ++i) {
    PackEntry& entry = index.entries[i];
    std::memcpy(entry.chunk.data(), p, 32);
    entry.pack = load<std::uint32_t>(p + 32);
    entry.offset = load<std::uint64_t>(p + 36);
    entry.length = load<std::uint32_t>(p + 44);
    p += kEntrySize;
    const std::string where = "pack index entry " + std::to_string(i) + ": ";
    if (entry.pack >= pack_count) return fail(where + "no such pack");
    if (entry.length == 0 || entry.length > kBodyLimit) return fail(where + "bad length");
    const std::uint64_t size = index.packs[entry.pack].size;
    if (entry.offset > size || entry.length > size - entry.offset) {
      return fail(where + "lies past the end of its pack");
    }
    if (!seen.insert(entry.chunk).second) return fail(where + "chunk listed twice");
  }
  // No two entries of one pack may share a byte.
  std::vector<const PackEntry*> order;
  order.reserve(entry_count);
  for (const PackEntry& entry : index.entries) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](const PackEntry* a, const PackEntry* b) {
    return a->pack != b->pack ? a->pack < b->pack : a->offset < b->offset;
  });
  for (std::size_t i = 1; i < order.size(); ++i) {
    const PackEntry& a = *order[i - 1];
    const PackEntry& b = *order[i];
    if (a.pack == b.pack && a.offset + a.length > b.offset) {
      return fail("pack index entries overlap");
    }
  }
  return index;
}

std::string serialize_pack_index(const PackIndex& index) {
  std::string out;
  out.reserve(kHeaderSize + index.packs.size() * kPackSize + index.entries.size() * kEntrySize);
  out += kMagic;
  store<std::uint32_t>(out, kPackIndexVersion);
  store<std::uint32_t>(out, static_cast<std::uint32_t>(index.packs.size()));
  store<std::uint32_t>(out, static_cast<std::uint32_t>(index.entries.size()));
  for (const PackFile& pack : index.packs) {
    out.append(reinterpret_cast<const char*>(pack.digest.data()), 32);
    store<std::uint64_t>(out, pack.size);
  }
  for (const PackEntry& entry : index.entries) {
    out.append(reinterpret_cast<const char*>(entry.chunk.data()), 32);
    store<std::uint32_t>(out, entry.pack);
    store<std::uint64_t>(out, entry.offset);
    store<std::uint32_t>(out, entry.length);
  }
  return out;
}

std::string pack_path(const Digest& digest) {
  return store_layout::pack(to_hex(digest.data()));
}

}  // namespace wrenpatch::detail
