// The pack index reader and writer.
#include "pack_index.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace wrenpatch::detail {
namespace {

// Bytes count up from the seed, wrapping past 255 through the cast, so different seeds give
// different digests. Seed 0 gives 00, 01, 02 and so on to 1f, which the path test below spells
// out.
Digest digest_of(std::uint8_t seed) {
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i);
  return d;
}

// Two packs; the second holds two objects with a gap between them.
PackIndex sample() {
  PackIndex index;
  index.packs = {{digest_of(1), 100}, {digest_of(2), 5000}};
  // Each entry is chunk, pack number, offset, length. In the second pack the bytes from 1000 to
  // 1200 are the gap, and 1200 + 3800 ends exactly at its size of 5000, so one byte more is
  // already out of range.
  index.entries = {
      {digest_of(10), 0, 0, 100}, {digest_of(11), 1, 0, 1000}, {digest_of(12), 1, 1200, 3800}};
  return index;
}

TEST(PackIndex, WrittenIndexReadsBackEqual) {
  const PackIndex index = sample();
  const std::string bytes = serialize_pack_index(index);
  // A 20-byte header, 40 bytes per pack and 48 per entry: 244 for the sample.
  EXPECT_EQ(bytes.size(), 20u + 2 * 40 + 3 * 48);
  auto parsed = parse_pack_index(bytes);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(*parsed, index);
  // An index with no packs and no entries is valid.
  EXPECT_TRUE(parse_pack_index(serialize_pack_index(PackIndex{})));
  EXPECT_EQ(pack_path(digest_of(0)),
            "packs/00/000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

TEST(PackIndex, RefusesDamagedIndexes) {
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    std::string error;
  };
  // The change is captured by value because the returned function runs only later, in the loop.
  // The writer serializes the broken index as it stands, leaving the refusal to the parser.
  const auto with = [](std::function<void(PackIndex&)> change) {
    return [change] {
      PackIndex index = sample();
      change(index);
      return serialize_pack_index(index);
    };
  };
  // Changes sit just past a limit where they can: offset 999 cuts one byte into the range ending
  // at 1000, and 1200 + 3801 is one more than 5000.
  const std::vector<Case> cases = {
      {"empty", [] { return std::string(); }, "not a pack index"},
      {"other magic", [] { return "WRENPIDY" + serialize_pack_index(sample()).substr(8); },
       "not a pack index"},
      {"unknown version",
       [] {
         std::string b = serialize_pack_index(sample());
         // The version follows the eight bytes of magic.
         b[8] = 2;
         return b;
       },
       "pack index version 2 is not supported"},
      {"truncated",
       [] {
         std::string b = serialize_pack_index(sample());
         b.pop_back();
         return b;
       },
       "pack index is truncated"},
      {"counts larger than the file",
       [] {
         std::string b = serialize_pack_index(sample());
         b[16] = '\xff';
         b[17] = '\xff';
         return b;
       },
       "pack index is truncated"},
      {"bytes after the entries", [] { return serialize_pack_index(sample()) + "x"; },
       "pack index has bytes after its entries"},
      {"overlapping ranges", with([](PackIndex& i) { i.entries[2].offset = 999; }),
       "pack index entries overlap"},
      {"range past the pack's end", with([](PackIndex& i) { i.entries[2].length = 3801; }),
       "pack index entry 2: lies past the end of its pack"},
      {"offset past the pack's end",
       with([](PackIndex& i) { i.entries[0].offset = 0xffffffffffffff00u; }),
       "pack index entry 0: lies past the end of its pack"},
      {"no such pack", with([](PackIndex& i) { i.entries[1].pack = 2; }),
       "pack index entry 1: no such pack"},
      {"empty range", with([](PackIndex& i) { i.entries[1].length = 0; }),
       "pack index entry 1: bad length"},
      {"chunk listed twice", with([](PackIndex& i) { i.entries[2].chunk = i.entries[0].chunk; }),
       "pack index entry 2: chunk listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_pack_index(c.bytes());
    // Stops the test here, since an accepted index has no error to read.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace wrenpatch::detail
