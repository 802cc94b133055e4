// The delta index reader and writer.
#include "delta_index.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store_layout.hpp"
#include "store_limits.hpp"

namespace wrenpatch::detail {
namespace {

Digest digest_of(std::uint8_t seed) {
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i);
  return d;
}

// Three deltas, given out of order; the last two share a base.
DeltaIndex sample() {
  DeltaIndex index;
  index.bases = {digest_of(1), digest_of(2), digest_of(3), digest_of(4)};
  index.deltas = {
      {digest_of(30), digest_of(130), 900, 4000, 2, 2},
      {digest_of(10), digest_of(110), 50, 1 << 20, 0, 1},
      {digest_of(20), digest_of(120), 77, 3, 1, 2},
  };
  return index;
}

// Offsets in the written bytes.
constexpr std::size_t kHeader = 20;
constexpr std::size_t kEntry = 80;

// Writes a little-endian value into the written bytes.
void put(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

TEST(DeltaIndex, WrittenIndexReadsBackInOrderAndFindsEachDelta) {
  const DeltaIndex index = sample();
  const std::string bytes = serialize_delta_index(index);
  EXPECT_EQ(bytes.size(), kHeader + 3 * kEntry + 4 * 32);
  auto parsed = parse_delta_index(bytes);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  DeltaIndex sorted = index;
  std::swap(sorted.deltas[0], sorted.deltas[2]);
  std::swap(sorted.deltas[0], sorted.deltas[1]);
  EXPECT_EQ(*parsed, sorted);
  EXPECT_EQ(serialize_delta_index(*parsed), bytes);

  for (const DeltaEntry& delta : index.deltas) {
    const DeltaEntry* found = parsed->find(delta.target);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, delta);
  }
  const DeltaEntry& shared = *parsed->find(digest_of(20));
  EXPECT_EQ(std::vector<Digest>(parsed->bases_of(shared).begin(), parsed->bases_of(shared).end()),
            (std::vector<Digest>{digest_of(2), digest_of(3)}));
  for (std::uint8_t missing : {0, 15, 25, 40}) EXPECT_EQ(parsed->find(digest_of(missing)), nullptr);

  auto empty = parse_delta_index(serialize_delta_index(DeltaIndex{}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->find(digest_of(10)), nullptr);

  EXPECT_EQ(delta_path(digest_of(0)),
            "deltas/00/000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(store_layout::release_delta_index("linux", "ab12"), "linux/releases/ab12.deltas.zst");
}

TEST(DeltaIndex, RefusesDamagedIndexes) {
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    std::string error;
  };
  // The sample changed before writing; deltas are written in target order (10, 20, 30).
  const auto with = [](std::function<void(DeltaIndex&)> change) {
    return [change] {
      DeltaIndex index = sample();
      change(index);
      return serialize_delta_index(index);
    };
  };
  // The written sample changed: `width` bytes at `at` set to `value`.
  const auto patched = [](std::size_t at, std::uint64_t value, std::size_t width) {
    return [=] {
      std::string b = serialize_delta_index(sample());
      put(b, at, value, width);
      return b;
    };
  };
  const std::size_t second = kHeader + kEntry;  // the delta of target 20
  const std::vector<Case> cases = {
      {"empty", [] { return std::string(); }, "not a delta index"},
      {"header cut short", [] { return serialize_delta_index(sample()).substr(0, 19); },
       "not a delta index"},
      {"other magic", [] { return "WRENPIDX" + serialize_delta_index(sample()).substr(8); },
       "not a delta index"},
      {"unknown version", patched(8, 2, 4), "delta index version 2 is not supported"},
      {"truncated",
       [] {
         std::string b = serialize_delta_index(sample());
         b.pop_back();
         return b;
       },
       "delta index is truncated"},
      {"counts whose records overflow 32 bits", patched(12, 0xffffffff, 8),
       "delta index is truncated"},
      {"bytes after the bases", [] { return serialize_delta_index(sample()) + "x"; },
       "delta index has bytes after its bases"},
      {"larger than the limit",
       [] {
         std::string b = serialize_delta_index(sample());
         b.resize(store_limits::kMaxDeltaIndexBytes + 1);
         return b;
       },
       "delta index of " + std::to_string(store_limits::kMaxDeltaIndexBytes + 1) +
           " bytes, more than the limit of " + std::to_string(store_limits::kMaxDeltaIndexBytes)},
      {"reserved field set", patched(second + 78, 1, 2),
       "delta index entry 1: reserved field is not zero"},
      {"target listed twice", with([](DeltaIndex& i) { i.deltas[2].target = digest_of(10); }),
       "delta index entry 1: chunk listed twice"},
      {"targets out of order",
       [] {
         std::string b = serialize_delta_index(sample());
         std::swap_ranges(b.begin() + kHeader, b.begin() + kHeader + kEntry,
                          b.begin() + kHeader + kEntry);
         return b;
       },
       "delta index entry 1: not in order of chunk digest"},
      {"empty delta", with([](DeltaIndex& i) { i.deltas[2].object_size = 0; }),
       "delta index entry 1: bad delta size 0"},
      {"delta over the chunk limit",
       with([](DeltaIndex& i) { i.deltas[2].object_size = store_limits::kMaxChunkSize + 1; }),
       "delta index entry 1: bad delta size " + std::to_string(store_limits::kMaxChunkSize + 1)},
      {"empty target", with([](DeltaIndex& i) { i.deltas[1].target_size = 0; }),
       "delta index entry 0: bad chunk size 0"},
      {"target over the chunk limit", with([](DeltaIndex& i) { i.deltas[0].target_size = ~0u; }),
       "delta index entry 2: bad chunk size 4294967295"},
      {"no base", with([](DeltaIndex& i) { i.deltas[2].base_count = 0; }),
       "delta index entry 1: 0 bases, not 1 to 8"},
      {"more bases than allowed",
       with([](DeltaIndex& i) {
         i.bases.resize(store_limits::kMaxDeltaBases + 1, digest_of(99));
         i.deltas[2].first_base = 0;
         i.deltas[2].base_count = store_limits::kMaxDeltaBases + 1;
       }),
       "delta index entry 1: 9 bases, not 1 to 8"},
      {"bases running past the list", with([](DeltaIndex& i) { i.deltas[0].base_count = 3; }),
       "delta index entry 2: bases lie past the end of the base list"},
      {"first base past the list", with([](DeltaIndex& i) { i.deltas[1].first_base = 5; }),
       "delta index entry 0: bases lie past the end of the base list"},
      {"first base whose range wraps around 32 bits", patched(second + 72, 0xffffffff, 4),
       "delta index entry 1: bases lie past the end of the base list"},
      {"chunk its own base", with([](DeltaIndex& i) { i.bases[3] = digest_of(30); }),
       "delta index entry 2: chunk is its own base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_delta_index(c.bytes());
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace wrenpatch::detail
