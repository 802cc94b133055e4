// Room on the disk: an update that does not fit on the game folder's file system ends before it
// writes or downloads anything, one that fits goes ahead, and what an interrupted run already
// staged counts as there. Run on small tmpfs mounts made for each test.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "download.hpp"
#include "platform/file.hpp"
#include "release.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "wrenpatch/apply.hpp"
#include "wrenpatch/survey.hpp"

namespace wrenpatch::testing {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::size_t kChunk = 64 * 1024;

#ifndef _WIN32
std::uint64_t free_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Everything below a folder: each file's bytes, each folder as "/". The copy of the manifest that
// a fetch keeps in the engine folder is left out: it is no part of the game or of an update.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    if (rel.ends_with("/.wren/fetched.json") || rel.ends_with("/.wren/fetched.meta")) continue;
    tree[rel] = entry.is_directory() ? "/" : read_file(entry.path());
  }
  return tree;
}
#endif

class DiskSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (disk_.path().empty()) GTEST_SKIP() << disk_.why_not();
  }

  fs::path game() const { return disk_.path() / "game"; }
  Patcher patcher() const { return Patcher(game(), server_.url(), {&clock_}); }

  Manifest publish(const std::string& version, const std::vector<ReleaseFile>& files) {
    Manifest manifest = make_release(version, files, kChunk, &server_);
    serve_manifest(server_, manifest);
    return manifest;
  }

  ProgressFn record_progress() {
    return [this](const Progress& p) {
      std::lock_guard lock(mutex_);
      progress_.push_back(p);
    };
  }

  // Requests for chunk objects or packs: anything that downloads game content.
  int content_requests() const {
    int n = 0;
    for (const auto& r : server_.requests()) {
      n += r.path.starts_with("/chunks/") || r.path.starts_with("/packs/");
    }
    return n;
  }

  void expect_installed(const std::vector<ReleaseFile>& files, const Manifest& manifest) {
    for (const auto& file : files) EXPECT_EQ(read_file(game() / file.path), file.content);
    EXPECT_EQ(read_installed(game()), manifest);
    EXPECT_FALSE(fs::exists(staging_dir(game())));
    EXPECT_FALSE(fs::exists(marker_path(game())));
  }

  SmallFileSystem disk_{8 * kMiB};
  mutable TestServer server_;
  FakeClock clock_;
  std::mutex mutex_;
  std::vector<Progress> progress_;
};

// 7.5 MiB of game on an 8 MiB file system: the estimate leaves the update room, and it succeeds.
TEST_F(DiskSpaceTest, UpdateThatFitsGoesAheadWithLittleToSpare) {
  const std::vector<ReleaseFile> files = {{"bin/game", random_bytes(kMiB / 2, 1), true},
                                          {"data/a.pak", random_bytes(7 * kMiB, 2)}};
  const Manifest manifest = publish("1.0", files);
  const Plan plan = survey(patcher(), manifest, false, {});
  const std::uint64_t needed = disk_needed(game(), manifest, plan);
  EXPECT_GE(needed, 15 * kMiB / 2);
  EXPECT_LE(needed, 15 * kMiB / 2 + 64 * 1024);

  const Status applied = apply(patcher(), manifest, plan, {});
  ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
  expect_installed(files, manifest);

  // Up to date, the record is only rewritten in place: nothing to add. Without a record, the
  // record alone (the files are all there).
  const Plan none = survey(patcher(), manifest, false, {});
  ASSERT_TRUE(none.empty());
  EXPECT_EQ(disk_needed(game(), manifest, none), 0u);
  fs::remove(installed_path(game()));
  const std::uint64_t record = serialize_manifest(manifest).size();
  const std::uint64_t for_record =
      disk_needed(game(), manifest, survey(patcher(), manifest, false, {}));
  EXPECT_GE(for_record, record);
  EXPECT_LE(for_record, record + record / 4 + 4096);
}

// 3 MiB installed, and a release that replaces it with 5.5 MiB on an 8 MiB file system: both
// ways in (one call, and survey then apply) end before anything is written or fetched, with a
// sentence that says how much more room the update needs and how much there is.
TEST_F(DiskSpaceTest, UpdateThatDoesNotFitEndsBeforeWritingOrDownloadingAnything) {
#ifndef _WIN32
  const Manifest v1 = publish("1.0", {{"data/a.pak", random_bytes(3 * kMiB, 1)}});
  ASSERT_TRUE(update(patcher(), WRENPATCH_PLATFORM_NAME, false, {}).has_value());
  const std::vector<ReleaseFile> v2 = {{"data/a.pak", random_bytes(5 * kMiB, 2)},
                                       {"data/b.pak", random_bytes(kMiB / 2, 3)}};
  const Manifest m2 = publish("2.0", v2);
  server_.clear_log();
  const auto before = tree_of(disk_.path());
  const std::uint64_t free = free_bytes(game());
  const std::uint64_t needed = disk_needed(game(), m2, survey(patcher(), m2, false, {}));
  ASSERT_GT(needed, free);

  const std::regex sentence(
      "not enough disk space: the update needs ([0-9]+\\.[0-9]) MB more on (.*) "
      "\\(([0-9]+\\.[0-9]) MB free\\)");
  const auto expect_refused = [&](const Error& error) {
    EXPECT_EQ(tree_of(disk_.path()), before);
    EXPECT_EQ(content_requests(), 0);
    {
      std::lock_guard lock(mutex_);
      for (const Progress& p : progress_) EXPECT_NE(p.phase, Phase::downloading);
    }
    EXPECT_EQ(error.kind(), Error::Kind::disk_space);
    ASSERT_EQ(error.chain().size(), 1u) << error.to_string();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(error.outermost(), parts, sentence)) << error.outermost();
    EXPECT_EQ(parts[2].str(), game().string());
    // Shortfall rounded up, free room rounded down, to a tenth of a megabyte.
    const double short_by = static_cast<double>(needed - free) / kMiB;
    EXPECT_GE(std::stod(parts[1].str()), short_by);
    EXPECT_LT(std::stod(parts[1].str()), short_by + 0.1);
    EXPECT_LE(std::stod(parts[3].str()), static_cast<double>(free) / kMiB);
    EXPECT_GT(std::stod(parts[3].str()), static_cast<double>(free) / kMiB - 0.1);
  };

  auto updated = update(patcher(), WRENPATCH_PLATFORM_NAME, false, record_progress());
  ASSERT_FALSE(updated.has_value());
  EXPECT_FALSE(updated.error().manifest);
  expect_refused(updated.error().error);

  const Status applied = apply(patcher(), m2, survey(patcher(), m2, false, {}), record_progress());
  ASSERT_FALSE(applied.has_value());
  expect_refused(applied.error());
  EXPECT_EQ(read_installed(game()), v1);
#endif
}

#ifndef _WIN32  // the file systems made for these tests exist only on Linux
// A disk that another program fills while the update runs: the update fails with the sentence the
// check before it would have given (how much more room, on which folder), not with the system's
// bare "No space left on device"; the system's text stays in the chain for the log.
TEST_F(DiskSpaceTest, DiskThatFillsDuringTheDownloadIsNamedWithTheRoomStillNeeded) {
  const std::vector<ReleaseFile> files = {{"bin/game", random_bytes(kMiB / 2, 1), true},
                                          {"data/a.pak", random_bytes(5 * kMiB, 2)}};
  const Manifest manifest = publish("1.0", files);
  const Plan plan = survey(patcher(), manifest, false, {});
  // The first chunk request fills the file system, leaving less than a chunk.
  const fs::path filler = disk_.path() / "other-program.bin";
  std::once_flag filled;
  server_.set_handler([&](const httplib::Request& req, httplib::Response&) {
    if (req.path.starts_with("/chunks/")) {
      std::call_once(filled, [&] {
        const std::uint64_t room = free_bytes(disk_.path());
        write_file(filler, std::string(room > 16 * 1024 ? room - 16 * 1024 : 0, 'x'));
      });
    }
    return false;
  });

  const Status applied = apply(patcher(), manifest, plan, {});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind(), Error::Kind::disk_space);
  EXPECT_TRUE(std::regex_match(
      applied.error().innermost(),
      std::regex("not enough disk space: the update needs [0-9.,]+ MB more on " +
                 std::regex_replace(game().string(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"),
                                    "\\$&") +
                 " \\([0-9.,]+ MB free\\)")))
      << applied.error().to_string();
  EXPECT_NE(applied.error().to_string().find(Error::from_errno(ENOSPC).innermost()),
            std::string::npos)
      << applied.error().to_string();
}
#endif

// An interrupted update staged 3.5 MiB of a 4 MiB file; the disk now has less room than the whole
// file but more than what is missing. The staged chunks are used where they lie, so the update
// fits, goes ahead and fetches only the chunks the staged copy lacks.
TEST_F(DiskSpaceTest, UpdateFitsBecauseChunksAlreadyStagedAreReusedInPlace) {
#ifndef _WIN32
  publish("1.0", {{"data/a.pak", random_bytes(3 * kMiB, 1)}});
  ASSERT_TRUE(update(patcher(), WRENPATCH_PLATFORM_NAME, false, {}).has_value());
  const std::vector<ReleaseFile> v2 = {{"data/a.pak", random_bytes(4 * kMiB, 2)}};
  const Manifest m2 = publish("2.0", v2);
  // What a run stopped after writing the file's first 56 chunks leaves.
  const std::size_t staged_chunks = 56;
  write_file(staging_dir(game()) / "data/a.pak", v2[0].content.substr(0, staged_chunks * kChunk));
  write_file(marker_path(game()), "");
  server_.clear_log();
  ASSERT_LT(free_bytes(game()), 4 * kMiB) << "the whole file must not fit";

  auto updated = update(patcher(), WRENPATCH_PLATFORM_NAME, false, {});
  ASSERT_TRUE(updated.has_value()) << updated.error().error.to_string();
  expect_installed(v2, m2);
  EXPECT_EQ(content_requests(), static_cast<int>(4 * kMiB / kChunk - staged_chunks));
#endif
}

// Kept chunk bytes in `.wren/partial`: those the update removes before it writes anything
// (another release's, one longer than its object) count as room, to the block; those it continues
// are on the disk already and count neither way. A disk with room for the update only once the
// removed ones are gone takes it, and the kept bytes it continues are continued.
TEST_F(DiskSpaceTest, KeptChunkBytesCountAsTheUpdateTreatsThem) {
#ifndef _WIN32
  const std::vector<ReleaseFile> files = {{"data/a.pak", random_bytes(4 * kMiB, 1)}};
  const Manifest m = publish("1.0", files);
  const Plan plan = survey(patcher(), m, false, {});
  const std::uint64_t alone = disk_needed(game(), m, plan);
  const Chunk& first = m.files[0].chunks[0];
  const Chunk& second = m.files[0].chunks[1];
  const std::string first_object = zstd_compress(files[0].content.substr(0, kChunk));
  ASSERT_EQ(first_object.size(), first.packed);
  const fs::path kept = partial_dir(game());
  const std::size_t half = first_object.size() / 2;
  const auto storage = [](const fs::path& path) { return *platform::allocated_size(path); };

  // Continued: neither needed again nor free.
  write_file(kept / first.hash, first_object.substr(0, half));
  EXPECT_EQ(disk_needed(game(), m, plan), alone);
  // Longer than its object: removed, so its storage is room.
  write_file(kept / second.hash,
             zstd_compress(files[0].content.substr(kChunk, kChunk)) + random_bytes(9000, 2));
  const std::uint64_t with_long = disk_needed(game(), m, plan);
  EXPECT_EQ(with_long, alone - storage(kept / second.hash));

  // Another program leaves 256 KiB beyond what the update takes, and another release's kept
  // bytes take 512 KiB of it: the room free now is short of the update by 256 KiB, which the
  // removed ones give back.
  const std::uint64_t spare = 256 * 1024;
  const std::uint64_t filler = free_bytes(game()) - with_long - spare;
  write_file(disk_.path() / "other-program.bin", std::string(filler, 'x'));
  ASSERT_EQ(free_bytes(game()), with_long + spare);
  const std::string other_hash = blake3_hex("another release's chunk");
  write_file(kept / other_hash, random_bytes(2 * spare, 3));
  ASSERT_LT(free_bytes(game()), alone);
  ASSERT_LT(free_bytes(game()), with_long);
  EXPECT_EQ(disk_needed(game(), m, plan), with_long - storage(kept / other_hash));

  const Status applied = apply(patcher(), m, plan, {});
  ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
  expect_installed(files, m);
  EXPECT_FALSE(fs::exists(kept));
  int continued = 0;
  for (const auto& request : server_.requests()) {
    if (request.path != chunk_path(first.hash)) continue;
    const auto range = request.headers.find("Range");
    continued +=
        range != request.headers.end() && range->second == "bytes=" + std::to_string(half) + "-";
  }
  EXPECT_EQ(continued, 1);
#endif
}

// How the shortfall reads, on the empty 8 MiB file system (8.0 MB free): one file of the size given
// and a record that takes one block. Rounded up to a tenth below 10 MB, to whole megabytes with
// thousands separators from there; nothing is written, so the file needs no content.
TEST_F(DiskSpaceTest, ShortfallReadsInMegabytesRoundedUp) {
  const std::uint64_t page = 4096;
  const struct {
    std::uint64_t short_by;
    std::string reads;
  } cases[] = {
      {page, "0.1 MB"},             // a single block never reads 0.0
      {kMiB + 2 * page, "1.1 MB"},  // 1.0078 rounds up
      {2547 * page, "10 MB"},       // 9.949 rounds up past 9.9 to a whole number
      {1234 * kMiB + page, "1,235 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reads);
    Manifest manifest{"1.0", WRENPATCH_PLATFORM_NAME, "a", {}, {}};
    manifest.files.push_back({"a", 8 * kMiB + c.short_by - page, std::string(64, '0'), false, {}});
    const Plan plan{{0}, {}, 0, {}, {}};
    ASSERT_EQ(disk_needed(game(), manifest, plan), 8 * kMiB + c.short_by);
    const Status applied = apply(patcher(), manifest, plan, {});
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().to_string(), "not enough disk space: the update needs " + c.reads +
                                               " more on " + game().string() + " (8.0 MB free)");
  }
  EXPECT_TRUE(fs::is_empty(disk_.path()));
}

// The room of a folder that does not exist yet is that of the nearest folder above it; a file
// whose length was set but not written takes only the storage of what was written.
TEST_F(DiskSpaceTest, RoomOfAMissingFolderAndStorageOfASparseFile) {
#ifndef _WIN32
  auto space = platform::disk_space(disk_.path() / "game/not/yet");
  ASSERT_TRUE(space.has_value()) << space.error().to_string();
  EXPECT_EQ(space->available, 8 * kMiB);
  EXPECT_EQ(space->block, static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));

  const fs::path sparse = disk_.path() / "sparse";
  {
    auto file = platform::File::create_truncate(sparse);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->set_length(kMiB));
    ASSERT_TRUE(file->write_all_at("x", 1, 0));
  }
  EXPECT_EQ(platform::allocated_size(sparse), space->block);
  EXPECT_EQ(platform::disk_space(disk_.path())->available, 8 * kMiB - space->block);
#endif
}

// The same calls on whatever file system holds the temporary folder (on every system).
TEST(DiskSpace, RoomAndStorageOnTheTemporaryFolder) {
  TempDir dir;
  auto here = platform::disk_space(dir.path());
  auto below = platform::disk_space(dir / "missing/folder");
  ASSERT_TRUE(here.has_value()) << here.error().to_string();
  ASSERT_TRUE(below.has_value()) << below.error().to_string();
  EXPECT_GT(here->available, 0u);
  EXPECT_GT(below->available, 0u);
  EXPECT_GT(here->block, 0u);
  EXPECT_EQ(here->block, below->block);

  write_file(dir / "file", random_bytes(10000, 1));
  auto held = platform::allocated_size(dir / "file");
  ASSERT_TRUE(held.has_value()) << held.error().to_string();
  EXPECT_GE(*held, 10000u);
  EXPECT_FALSE(platform::allocated_size(dir / "missing").has_value());
}

}  // namespace
}  // namespace wrenpatch::testing
