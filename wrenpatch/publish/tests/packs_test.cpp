// Tests of packs: the plan (which of a release's objects go into which pack, where, and what the
// release's pack index keeps of the previous one), with made-up objects, and where the pack writer
// takes the objects' bytes from, with real files.
#include "packs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "build_scan.hpp"
#include "chunk_pipeline.hpp"
#include "digest.hpp"
#include "pack_index.hpp"
#include "store_layout.hpp"
#include "test_util.hpp"
#include "wrenpatch/manifest.hpp"

namespace wrenpatch::publisher {
namespace {

using detail::Digest;
using detail::PackEntry;
using detail::PackFile;
using detail::PackIndex;

// Made-up digests: object (or pack) number n, in a way that sorts opposite to n.
Digest digest(int n) {
  Digest d{};
  d[0] = static_cast<std::uint8_t>(255 - n);
  d[31] = 0x5a;
  return d;
}
std::string hash(int n) { return detail::to_hex(digest(n).data()); }

struct Obj {
  int id;
  std::uint32_t packed;
};

Manifest release(const std::vector<std::vector<Obj>>& files) {
  Manifest manifest;
  for (const auto& chunks : files) {
    FileEntry& file = manifest.files.emplace_back();
    file.path = "f" + std::to_string(manifest.files.size());
    for (const Obj& obj : chunks) file.chunks.push_back({hash(obj.id), obj.packed * 2, obj.packed});
  }
  return manifest;
}

PackEntry entry(int id, std::uint32_t pack, std::uint64_t offset, std::uint32_t length) {
  return {digest(id), pack, offset, length};
}
PackFile old_pack(int id, std::uint64_t size) { return {digest(100 + id), size}; }
PackFile new_pack(std::uint64_t size) { return {Digest{}, size}; }

constexpr std::uint32_t kMax = kPackableObject;

struct Case {
  const char* name;
  std::vector<std::vector<Obj>> files;
  PackIndex previous;
  std::vector<bool> usable;
  PackIndex want;
  std::size_t first_new;
  std::vector<std::vector<std::size_t>> new_packs;
};

TEST(PackPlanTest, PlacesTheReleasesSmallObjects) {
  // A previous index: pack 0 holds objects 1 and 2, pack 1 holds object 3, pack 2 holds object 4.
  const PackIndex previous{
      {old_pack(0, 30), old_pack(1, 7), old_pack(2, 5)},
      {entry(1, 0, 0, 10), entry(2, 0, 10, 20), entry(3, 1, 0, 7), entry(4, 2, 0, 5)}};
  const Case cases[] = {
      {"an empty release", {}, {}, {}, {}, 0, {}},
      {"files without chunks", {{}, {}}, previous, {true, true, true}, {}, 0, {}},
      {"one object", {{{1, 40}}}, {}, {}, {{new_pack(40)}, {entry(1, 0, 0, 40)}}, 0, {{0}}},
      {"objects back to back in manifest order, each once, not in hash order",
       {{{1, 40}, {2, 50}}, {{1, 40}}, {{0, 60}, {2, 50}}},
       {},
       {},
       {{new_pack(150)}, {entry(1, 0, 0, 40), entry(2, 0, 40, 50), entry(0, 0, 90, 60)}},
       0,
       {{0, 1, 2}}},
      {"no objects above the size for packs, nor empty ones",
       {{{1, kMax + 1}, {2, kMax}, {3, 0}, {4, 9}}},
       {},
       {},
       {{new_pack(kMax + 9)}, {entry(2, 0, 0, kMax), entry(4, 0, kMax, 9)}},
       0,
       {{0, 1}}},
      {"objects in usable previous packs stay there, listed first; an unused pack goes",
       {{{5, 8}, {3, 7}}, {{1, 10}, {6, 4}}},
       previous,
       {true, true, true},
       {{old_pack(0, 30), old_pack(1, 7), new_pack(12)},
        {entry(3, 1, 0, 7), entry(1, 0, 0, 10), entry(5, 2, 0, 8), entry(6, 2, 8, 4)}},
       2,
       {{2, 3}}},
      {"objects of a pack no longer whole in the store are packed again",
       {{{1, 10}, {2, 20}, {3, 7}}},
       previous,
       {false, true, true},
       {{old_pack(1, 7), new_pack(30)},
        {entry(3, 0, 0, 7), entry(1, 1, 0, 10), entry(2, 1, 10, 20)}},
       1,
       {{1, 2}}},
      {"a release whose objects are all packed already adds no pack",
       {{{4, 5}, {2, 20}}},
       previous,
       {true, true, true},
       {{old_pack(0, 30), old_pack(2, 5)}, {entry(4, 1, 0, 5), entry(2, 0, 10, 20)}},
       2,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackPlan plan = plan_packs(release_objects(release(c.files)), c.previous, c.usable);
    EXPECT_EQ(plan.index, c.want);
    EXPECT_EQ(plan.first_new, c.first_new);
    EXPECT_EQ(plan.new_packs, c.new_packs);
  }
}

TEST(PackPlanTest, APackClosesBeforeAnObjectWouldTakeItPastTheTarget) {
  const std::uint32_t per_pack = static_cast<std::uint32_t>(kPackTarget / kMax);
  std::vector<Obj> objects;
  int id = 0;
  for (std::uint32_t i = 0; i + 1 < per_pack; ++i) objects.push_back({id++, kMax});
  objects.push_back({id++, 1});  // one byte short of room for the next object
  for (std::uint32_t i = 0; i < per_pack; ++i) objects.push_back({id++, kMax});  // exactly full
  objects.push_back({id++, 1});
  const PackPlan plan = plan_packs(release_objects(release({objects})), {}, {});

  const std::vector<std::uint64_t> sizes{kPackTarget - kMax + 1, kPackTarget, 1};
  const std::vector<std::size_t> counts{per_pack, per_pack, 1};
  ASSERT_EQ(plan.index.packs.size(), sizes.size());
  ASSERT_EQ(plan.new_packs.size(), sizes.size());
  std::size_t next = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    SCOPED_TRACE("pack " + std::to_string(k));
    EXPECT_EQ(plan.index.packs[k], new_pack(sizes[k]));
    ASSERT_EQ(plan.new_packs[k].size(), counts[k]);
    std::uint64_t offset = 0;
    for (std::size_t member : plan.new_packs[k]) {
      EXPECT_EQ(member, next);
      const PackEntry& e = plan.index.entries[member];
      EXPECT_EQ(e, entry(static_cast<int>(next), static_cast<std::uint32_t>(k), offset,
                         objects[next].packed));
      offset += e.length;
      ++next;
    }
  }
  EXPECT_EQ(next, objects.size());
}

// The chunk pipeline hands the packs the bytes of exactly the small objects it wrote: not those
// the store held already, not large ones, and each once.
TEST(PackWriteTest, PipelineKeepsTheSmallObjectsItWrote) {
  using testing::random_bytes;
  using testing::read_file;
  using testing::write_file;
  const testing::TempDir build;
  const testing::TempDir stores;
  const std::filesystem::path store = stores / "store";
  std::filesystem::create_directories(store);
  write_file(build / "bin/game", random_bytes(600'000, 1));  // one object above kPackableObject
  write_file(build / "a.bin", random_bytes(3000, 2));
  write_file(build / "copy-of-a.bin", random_bytes(3000, 2));
  write_file(build / "b.bin", random_bytes(5000, 3));
  write_file(build / "c.txt", std::string(9000, 'c'));
  PublishOptions options;
  options.version = "1.0";
  options.platform = "linux";
  options.launch = "bin/game";
  options.level = 3;
  options.chunk_size = 4 << 20;  // every file here is one chunk
  // The store holds b's object already.
  {
    auto sources = scan_build(build.path(), "");
    ASSERT_TRUE(sources);
    std::erase_if(*sources, [](const SourceFile& f) { return f.rel != "b.bin"; });
    ASSERT_TRUE(run_chunk_pipeline(options, store, *sources, "t0"));
  }

  auto sources = scan_build(build.path(), "");
  ASSERT_TRUE(sources);
  auto result = run_chunk_pipeline(options, store, *sources, "t1");
  ASSERT_TRUE(result) << result.error().to_string();
  std::map<std::string, std::string> expected;
  for (const FileEntry& file : result->manifest.files) {
    ASSERT_EQ(file.chunks.size(), 1u) << file.path;
    const Chunk& chunk = file.chunks[0];
    if (file.path == "a.bin" || file.path == "c.txt") {
      expected[chunk.hash] = read_file(store / store_layout::chunk_object(chunk.hash));
      EXPECT_EQ(expected[chunk.hash].size(), chunk.packed);
    } else if (file.path == "bin/game") {
      EXPECT_GT(chunk.packed, kPackableObject);
    }
  }
  const std::map<std::string, std::string> kept(result->small_objects.begin(),
                                                result->small_objects.end());
  EXPECT_EQ(kept, expected);
}

// The pack writer takes objects from memory where it has them and from the store otherwise.
TEST(PackWriteTest, PacksObjectsFromMemoryAndFromTheStore) {
  const testing::TempDir tmp;
  const std::filesystem::path store = tmp.path();
  const std::string in_memory = testing::random_bytes(700, 5);  // no file in the store
  const std::string on_disk = testing::random_bytes(300, 6);    // no copy in memory
  const std::string memory_hash = testing::blake3_hex("memory");
  const std::string disk_hash = testing::blake3_hex("disk");
  testing::write_file(store / store_layout::chunk_object(disk_hash), on_disk);
  Manifest manifest;
  manifest.files.push_back({"f", 0, "", false, {{memory_hash, 1000, 700}, {disk_hash, 400, 300}}});

  auto written =
      write_packs(store, "linux", release_objects(manifest), {{memory_hash, in_memory}}, "t");
  ASSERT_TRUE(written) << written.error().to_string();
  auto index = detail::parse_pack_index(*written);
  ASSERT_TRUE(index) << index.error().to_string();
  ASSERT_EQ(index->packs.size(), 1u);
  EXPECT_EQ(testing::read_file(store / detail::pack_path(index->packs[0].digest)),
            in_memory + on_disk);
  ASSERT_EQ(index->entries.size(), 2u);
  EXPECT_EQ(detail::to_hex(index->entries[0].chunk.data()), memory_hash);
  EXPECT_EQ(index->entries[1].offset, 700u);
  // The publisher writes the index; the next release's packs are planned over it.
  testing::write_file(store / store_layout::pack_index("linux"), *written);

  // An object in neither place is an error naming it.
  const std::string missing = testing::blake3_hex("missing");
  manifest.files[0].chunks.push_back({missing, 10, 10});
  auto failed = write_packs(store, "linux", release_objects(manifest), {}, "t2");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find(missing), std::string::npos);
}

}  // namespace
}  // namespace wrenpatch::publisher
