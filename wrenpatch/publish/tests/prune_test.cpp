// Tests of the prune, on stores that the publisher makes in temporary folders; the releases it
// keeps are installed from the pruned store by the engine.
#include "prune.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "digest.hpp"
#include "pack_index.hpp"
#include "platform/file.hpp"
#include "publish.hpp"
#include "store_layout.hpp"
#include "store_lock.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "wrenpatch/apply.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/patcher.hpp"
#include "wrenpatch/survey.hpp"

namespace wrenpatch::publisher {
namespace {

namespace fs = std::filesystem;
using testing::blake3_hex;
using testing::random_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string gunzip(const std::string& packed) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out(64 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::string unzstd(const std::string& packed) {
  std::string out(ZSTD_getFrameContentSize(packed.data(), packed.size()), '\0');
  EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size()), out.size());
  return out;
}

// Every file of the store: '/'-separated path to bytes.
std::map<std::string, std::string> files_of(const fs::path& store) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), store).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

// One release as the store holds it: its build's files and the digest of its manifest.
struct Published {
  std::string version;
  std::map<std::string, std::string> files;
  std::string digest;
};

// Three releases of a game: a program and a large file they share; each its own large file
// (chunks too large for packs) and small files (packed).
class PruneTest : public ::testing::Test {
 protected:
  static std::map<std::string, std::string> build_of(int n) {
    std::map<std::string, std::string> files = {
        {"bin/game", "#!/bin/sh\n"},
        {"data/common.pak", random_bytes(2 << 20, 1)},
        {"data/only.pak", random_bytes(3 << 19, 10 + static_cast<std::uint64_t>(n))},
    };
    for (int i = 0; i < 4; ++i) {
      files["small/s" + std::to_string(i)] =
          random_bytes(700 + 10 * static_cast<std::size_t>(i), 100 + 10 * n + i);
    }
    return files;
  }

  Published publish_release(const fs::path& store, int n, bool allow_downgrade = false) {
    const fs::path build = builds_ / std::to_string(n);
    fs::remove_all(build);
    Published release{std::to_string(n) + ".0", build_of(n), {}};
    for (const auto& [rel, bytes] : release.files) write_file(build / rel, bytes);
    fs::permissions(build / "bin/game", fs::perms::owner_exec, fs::perm_options::add);
    PublishOptions options;
    options.input = build;
    options.output = store;
    options.version = release.version;
    options.launch = "bin/game";
    options.platform = "linux";
    options.level = 1;
    options.allow_downgrade = allow_downgrade;
    auto published = publish(options);
    EXPECT_TRUE(published) << published.error().to_string();
    release.digest = blake3_hex(read_file(store / "linux/latest.json"));
    return release;
  }

  // A store with releases 1.0, 2.0 and 3.0, published in that order an hour apart.
  std::vector<Published> make_store(const fs::path& store) {
    std::vector<Published> releases;
    for (int n = 1; n <= 3; ++n) {
      releases.push_back(publish_release(store, n));
      fs::last_write_time(store / store_layout::release_manifest("linux", releases.back().digest),
                          fs::file_time_type::clock::now() - std::chrono::hours(4 - n));
    }
    return releases;
  }

  // The chunk objects and packs that the release's manifest and pack indexes name.
  static std::set<std::string> needs_of(const fs::path& store, const Published& release) {
    std::set<std::string> needs;
    auto manifest = parse_manifest(
        gunzip(read_file(store / store_layout::release_manifest("linux", release.digest))));
    EXPECT_TRUE(manifest);
    for (const auto& file : manifest->files) {
      for (const auto& chunk : file.chunks) needs.insert(store_layout::chunk_object(chunk.hash));
    }
    std::vector<std::string> indexes = {
        unzstd(read_file(store / store_layout::release_pack_index("linux", release.digest)))};
    // The current release's index for launchers from before the releases folder.
    if (blake3_hex(read_file(store / "linux/latest.json")) == release.digest) {
      indexes.push_back(read_file(store / "linux/packs.idx"));
    }
    for (const std::string& bytes : indexes) {
      auto index = detail::parse_pack_index(bytes);
      EXPECT_TRUE(index);
      for (const auto& pack : index->packs) needs.insert(detail::pack_path(pack.digest));
    }
    return needs;
  }

  // Installs `release` from the store as it is, its manifest and pack index served as the
  // current ones, and compares the game folder with its build.
  static void expect_installs(const fs::path& store, const Published& release) {
    SCOPED_TRACE("installing " + release.version);
    testing::TestServer server;
    for (const auto& [rel, bytes] : files_of(store)) server.put("/" + rel, bytes);
    server.put("/linux/latest.json",
               gunzip(read_file(store / store_layout::release_manifest("linux", release.digest))));
    const fs::path index = store / store_layout::release_pack_index("linux", release.digest);
    server.put("/linux/packs.idx", unzstd(read_file(index)));
    const TempDir game;
    const Patcher patcher(game.path(), server.url());
    auto manifest = fetch_manifest(patcher, "linux");
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    ASSERT_EQ(manifest->version, release.version);
    const Plan plan = survey(patcher, *manifest, false, {});
    auto applied = apply(patcher, *manifest, plan, {}, "linux");
    ASSERT_TRUE(applied) << applied.error().to_string();
    for (const auto& [rel, bytes] : release.files) {
      EXPECT_TRUE(read_file(game / rel) == bytes) << rel;
    }
  }

  TempDir builds_;
};

// keep N keeps the N releases published most recently, the current one always; what only the
// others needed goes, the bytes freed are those of the files removed, and a dry run lists the
// same files and removes none.
TEST_F(PruneTest, KeepsTheMostRecentReleasesAndRemovesWhatOnlyTheOthersNeed) {
  struct Case {
    std::string name;
    std::size_t keep;
    bool republish_first;         // 1.0 published again after 3.0: the current and most recent
    std::vector<std::size_t> kept;  // of 1.0, 2.0, 3.0
  };
  const std::vector<Case> cases = {
      {"keep 1", 1, false, {2}},
      {"keep 2", 2, false, {1, 2}},
      {"keep all", 3, false, {0, 1, 2}},
      {"keep more than there are", 5, false, {0, 1, 2}},
      {"keep 2 after a rollback", 2, true, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const fs::path store = dir / "store";
    std::vector<Published> releases = make_store(store);
    if (c.republish_first) publish_release(store, 1, true);
    // Temporary files of ended runs: one two hours old, which goes, and one just written, which
    // may still be in use and stays.
    const std::string stale = "chunks/00/.00ab.1234-0.tmp";
    const std::string fresh = "packs/.5678-0.tmp";
    write_file(store / stale, "stale");
    fs::last_write_time(store / stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
    write_file(store / fresh, "fresh");
    const auto before = files_of(store);

    PruneOptions options{store, c.keep, true};
    auto dry = prune(options);
    ASSERT_TRUE(dry) << dry.error().to_string();
    EXPECT_EQ(files_of(store), before);
    options.dry_run = false;
    auto pruned = prune(options);
    ASSERT_TRUE(pruned) << pruned.error().to_string();
    EXPECT_EQ(pruned->removed, dry->removed);
    EXPECT_EQ(pruned->files, dry->files);
    EXPECT_EQ(pruned->bytes, dry->bytes);
    EXPECT_EQ(pruned->releases, 3 - c.kept.size());

    const auto after = files_of(store);
    std::vector<std::string> gone;
    std::uint64_t freed = 0;
    for (const auto& [rel, bytes] : before) {
      if (after.contains(rel)) continue;
      gone.push_back(rel);
      freed += bytes.size();
    }
    std::vector<std::string> listed = pruned->removed;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, gone);
    EXPECT_EQ(pruned->files, gone.size());
    EXPECT_EQ(pruned->bytes, freed);

    std::set<std::string> kept_needs;
    for (std::size_t k : c.kept) {
      const auto needs = needs_of(store, releases[k]);
      kept_needs.insert(needs.begin(), needs.end());
      expect_installs(store, releases[k]);
    }
    for (std::size_t k = 0; k < releases.size(); ++k) {
      if (std::count(c.kept.begin(), c.kept.end(), k)) continue;
      const std::string& digest = releases[k].digest;
      EXPECT_FALSE(fs::exists(store / store_layout::release_manifest("linux", digest)));
      EXPECT_FALSE(fs::exists(store / store_layout::release_pack_index("linux", digest)));
    }
    // Every object a kept release needs is there, and every object left is one of them.
    for (const std::string& rel : kept_needs) EXPECT_TRUE(after.contains(rel)) << rel << " is gone";
    for (const auto& [rel, bytes] : after) {
      if ((rel.starts_with("chunks/") || rel.starts_with("packs/")) && rel != fresh) {
        EXPECT_TRUE(kept_needs.contains(rel)) << rel << " is left";
      }
    }
    EXPECT_FALSE(after.contains(stale));
    EXPECT_TRUE(after.contains(fresh));
    if (c.kept.size() == 3) {
      EXPECT_EQ(gone, std::vector<std::string>{stale});
    }
    // The next run finds nothing to do.
    auto again = prune(options);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(again->removed.empty());
    EXPECT_EQ(files_of(store), after);
  }
}

// A release whose files cannot be read is a refusal that names it, and nothing is removed.
TEST_F(PruneTest, ReleasesThatCannotBeReadAreARefusalAndNothingIsRemoved) {
  struct Case {
    std::string name;
    // Damages the store of releases 1.0 to 3.0; gives the path the error must name.
    std::function<std::string(const fs::path&, const std::vector<Published>&)> damage;
  };
  const auto copy = [](const Published& r) {
    return store_layout::release_manifest("linux", r.digest);
  };
  const std::vector<Case> cases = {
      {"a copy cut short",
       [&](const fs::path& store, const std::vector<Published>& r) {
         const std::string bytes = read_file(store / copy(r[0]));
         write_file(store / copy(r[0]), bytes.substr(0, bytes.size() / 2));
         return copy(r[0]);
       }},
      {"a copy of another manifest",
       [&](const fs::path& store, const std::vector<Published>& r) {
         write_file(store / copy(r[0]), read_file(store / copy(r[1])));
         return copy(r[0]);
       }},
      {"a copy under a name that is no digest",
       [&](const fs::path& store, const std::vector<Published>& r) {
         fs::copy_file(store / copy(r[0]), store / "linux/releases/old.json.gz");
         return std::string("linux/releases/old.json.gz");
       }},
      {"a kept release's pack index damaged",
       [](const fs::path& store, const std::vector<Published>& r) {
         const std::string index = store_layout::release_pack_index("linux", r[1].digest);
         write_file(store / index, testing::zstd_compress("not an index"));
         return index;
       }},
      {"the current manifest damaged",
       [](const fs::path& store, const std::vector<Published>&) {
         write_file(store / "linux/latest.json", "{\"version\":");
         return std::string("linux/latest.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const fs::path store = dir / "store";
    const std::vector<Published> releases = make_store(store);
    const std::string named = c.damage(store, releases);
    const auto before = files_of(store);
    auto pruned = prune({store, 2, false});
    ASSERT_FALSE(pruned);
    const std::string text = pruned.error().to_string();
    EXPECT_NE(text.find("refusing to prune: " + (store / named).make_preferred().string()),
              std::string::npos)
        << text;
    EXPECT_EQ(files_of(store), before);
  }
}

// Links in the store are removed like the files they stand in for, never followed: what they lead
// to stays.
TEST_F(PruneTest, LinksAreRemovedNeverFollowed) {
  if (!testing::can_make_symlinks()) {
    GTEST_SKIP() << "this system does not let the tests make links";
  }
  const TempDir dir;
  const fs::path store = dir / "store";
  make_store(store);
  write_file(dir / "outside/chunks/keep.bin", "outside");
  write_file(dir / "outside/file.bin", "outside");
  fs::create_directory_symlink(dir / "outside/chunks", store / "chunks/zz");
  fs::create_symlink(dir / "outside/file.bin", store / "packs/link");
  auto pruned = prune({store, 3, false});
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  EXPECT_EQ(pruned->removed, (std::vector<std::string>{"chunks/zz", "packs/link"}));
  EXPECT_EQ(pruned->bytes, 0u);
  EXPECT_EQ(read_file(dir / "outside/chunks/keep.bin"), "outside");
  EXPECT_EQ(read_file(dir / "outside/file.bin"), "outside");
}

// While a publish holds the store's lock, the prune waits and removes nothing: the objects the
// publish has written are named by no manifest yet.
TEST_F(PruneTest, WaitsForARunningPublish) {
  const TempDir dir;
  const fs::path store = dir / "store";
  make_store(store);
  auto held = platform::FileLock::try_acquire(store / kStoreLockName);
  ASSERT_TRUE(held && *held);
  const std::string unnamed = store_layout::chunk_object(blake3_hex("just written"));
  write_file(store / unnamed, "an object no manifest names yet");
  const auto before = files_of(store);

  std::mutex mutex;
  std::condition_variable told;
  bool waiting = false;
  Result<PruneSummary> pruned = fail("not run");
  std::thread prune_thread([&] {
    pruned = prune({store, 1, false}, [&](std::string_view line) {
      if (line.find("waiting for another publish, prune or upload") == std::string_view::npos) return;
      std::lock_guard lock(mutex);
      waiting = true;
      told.notify_all();
    });
  });
  {
    std::unique_lock lock(mutex);
    told.wait(lock, [&] { return waiting; });
  }
  EXPECT_EQ(files_of(store), before);
  held->reset();
  prune_thread.join();
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  EXPECT_GT(pruned->files, 0u);
}

}  // namespace
}  // namespace wrenpatch::publisher
