// End-to-end tests of applying an update: survey + apply against the loopback server, on real
// files, including interrupted runs and a process killed at random moments.
#include "wrenpatch/apply.hpp"

#include <gtest/gtest.h>
// Child processes, signals and resource limits: the tests that use them are POSIX-only and say so
// when skipped on Windows.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "release.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "download.hpp"
#include "wrenpatch/survey.hpp"

namespace wrenpatch::testing {
namespace {

using namespace std::chrono_literals;

class Reports {
 public:
  ProgressFn fn() {
    return [this](const Progress& p) {
      std::lock_guard lock(mutex_);
      all_.push_back(p);
    };
  }
  std::vector<Progress> of(Phase phase) const {
    std::lock_guard lock(mutex_);
    std::vector<Progress> out;
    for (const auto& p : all_) {
      if (p.phase == phase) out.push_back(p);
    }
    return out;
  }
  std::uint64_t max_done(Phase phase) const {
    std::uint64_t best = 0;
    for (const auto& p : of(phase)) best = std::max(best, p.done);
    return best;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return all_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    all_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Progress> all_;
};

constexpr std::size_t kChunk = 4096;

class ApplyTest : public ::testing::Test {
 protected:
  fs::path game() const { return dir_.path() / "game"; }

  Patcher patcher() const { return Patcher(game(), server_.url(), {&clock_}); }

  // Publishes `files` as the current release and runs survey + apply like `update` does.
  Manifest publish(const std::string& version, const std::vector<ReleaseFile>& files) {
    Manifest manifest = make_release(version, files, kChunk, &server_);
    serve_manifest(server_, manifest);
    return manifest;
  }

  Status update(const Manifest& manifest, bool repair = false) {
    Patcher p = patcher();
    Plan plan = survey(p, manifest, repair, reports_.fn());
    return apply(p, manifest, plan, reports_.fn());
  }

  void expect_installed(const std::vector<ReleaseFile>& files, const Manifest& manifest) {
    for (const auto& file : files) {
      ASSERT_TRUE(fs::is_regular_file(game() / file.path)) << file.path;
      EXPECT_EQ(read_file(game() / file.path), file.content) << file.path;
    }
    auto record = read_installed(game());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record, manifest);
    EXPECT_FALSE(fs::exists(marker_path(game())));
    EXPECT_FALSE(fs::exists(staging_dir(game())));
    EXPECT_FALSE(fs::exists(engine_dir(game()) / "installed.json.new"));
  }

  int chunk_requests() const {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.path.starts_with("/chunks/");
    return n;
  }

  TempDir dir_;
  mutable TestServer server_;
  FakeClock clock_;
  Reports reports_;
};

std::vector<ReleaseFile> first_release() {
  return {
      {"bin/game", random_bytes(3 * kChunk + 100, 1), true},
      {"data/a.pak", random_bytes(5 * kChunk, 2)},
      {"data/b.pak", random_bytes(2 * kChunk + 7, 3)},
      {"readme.txt", "Wren Sagas\n"},
      {"empty.cfg", ""},
  };
}

TEST_F(ApplyTest, FreshInstallReportsDownloadAndVerificationAndSetsExecBits) {
  auto files = first_release();
  Manifest m = publish("1.0", files);
  Plan plan = survey(patcher(), m, false, {});
  ASSERT_EQ(plan.rebuild.size(), files.size());

  ASSERT_TRUE(update(m).has_value());
  expect_installed(files, m);

  EXPECT_EQ(reports_.max_done(Phase::downloading), plan.download_total);
  for (const auto& p : reports_.of(Phase::downloading)) EXPECT_EQ(p.total, plan.download_total);
  // Files hashed as their last chunk was written count at once; the rest one by one.
  EXPECT_EQ(reports_.max_done(Phase::verifying), total_size(m, plan.rebuild));
  EXPECT_FALSE(reports_.of(Phase::verifying).empty());
  EXPECT_LE(reports_.of(Phase::verifying).size(), files.size());

#ifndef _WIN32  // Windows has no executable bits
  struct stat st {};
  ASSERT_EQ(::stat((game() / "bin/game").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  ASSERT_EQ(::stat((game() / "data/a.pak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IXUSR, 0u);
#endif
}

TEST_F(ApplyTest, UpdateRebuildsChangedAddsNewRemovesObsoleteAndReusesInstalledChunks) {
  auto v1 = first_release();
  ASSERT_TRUE(update(publish("1.0", v1)).has_value());
  fs::path untracked = game() / "saves/slot1.sav";
  write_file(untracked, "player save");

  auto v2 = v1;
  v2[1].content.replace(kChunk, 10, "0123456789");       // one chunk of a.pak changes
  v2.erase(v2.begin() + 2);                              // b.pak goes away
  v2.push_back({"data/c.pak", v1[2].content + "tail"});  // mostly b.pak's chunks
  server_.clear_log();
  Manifest m2 = publish("2.0", v2);
  Status updated = update(m2);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();

  expect_installed(v2, m2);
  EXPECT_FALSE(fs::exists(game() / "data/b.pak"));
  EXPECT_EQ(read_file(untracked), "player save");
  // Only a.pak's changed chunk and c.pak's last chunk are new.
  EXPECT_EQ(chunk_requests(), 2);
}

// Chunks that no installed file holds are fetched while the installed files give theirs; a chunk
// whose installed copy turns out damaged (same size, other bytes) is fetched afterwards.
TEST_F(ApplyTest, DamagedInstalledCopyOfAReusedChunkIsFetchedAfterTheRest) {
  auto v1 = first_release();
  ASSERT_TRUE(update(publish("1.0", v1)).has_value());
  std::string damaged = v1[2].content;
  damaged[10] ^= 0x55;  // b.pak's first chunk, same size
  write_file(game() / v1[2].path, damaged);

  auto v2 = v1;
  v2[1].content.replace(kChunk, 10, "0123456789");       // a new chunk in a.pak
  v2.erase(v2.begin() + 2);                              // b.pak goes away
  v2.push_back({"data/c.pak", v1[2].content + "tail"});  // b.pak's chunks and a new last one
  server_.clear_log();
  Manifest m2 = publish("2.0", v2);
  Status updated = update(m2);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  expect_installed(v2, m2);
  // a.pak's new chunk, c.pak's last chunk, and b.pak's first chunk, whose copy was damaged.
  EXPECT_EQ(chunk_requests(), 3);
}

TEST_F(ApplyTest, EmptyPlanRewritesRecordAndClearsLeftoversWithoutProgress) {
  auto files = first_release();
  ASSERT_TRUE(update(publish("1.0", files)).has_value());
  auto stamp = fs::last_write_time(game() / "data/a.pak");
  write_file(marker_path(game()), "");
  write_file(staging_dir(game()) / "leftover.bin", "x");
  reports_.clear();

  Manifest m2 = publish("1.0-hotfix", files);  // only the version differs
  Plan plan = survey(patcher(), m2, false, {});
  reports_.clear();
  ASSERT_TRUE(plan.empty());
  ASSERT_TRUE(apply(patcher(), m2, plan, reports_.fn()).has_value());

  EXPECT_EQ(reports_.size(), 0u);
  EXPECT_EQ(read_installed(game())->version, "1.0-hotfix");
  EXPECT_FALSE(fs::exists(marker_path(game())));
  EXPECT_FALSE(fs::exists(staging_dir(game())));
  EXPECT_EQ(fs::last_write_time(game() / "data/a.pak"), stamp);
}

TEST_F(ApplyTest, PlanWithOnlyObsoleteFilesRemovesThemWithoutProgress) {
  auto files = first_release();
  ASSERT_TRUE(update(publish("1.0", files)).has_value());
  files.pop_back();  // empty.cfg
  files.pop_back();  // readme.txt
  Manifest m2 = publish("1.1", files);
  server_.clear_log();
  reports_.clear();
  Plan plan = survey(patcher(), m2, false, {});
  ASSERT_TRUE(plan.rebuild.empty());
  ASSERT_EQ(plan.obsolete, (std::vector<std::string>{"readme.txt", "empty.cfg"}));
  ASSERT_TRUE(apply(patcher(), m2, plan, reports_.fn()).has_value());

  EXPECT_EQ(reports_.size(), 0u);
  EXPECT_EQ(server_.total_requests(), 0);
  EXPECT_FALSE(fs::exists(game() / "readme.txt"));
  EXPECT_FALSE(fs::exists(game() / "empty.cfg"));
  expect_installed(files, m2);
}

TEST_F(ApplyTest, FileAssembledFromPreviousReleaseNeedsNoDownload) {
  auto v1 = first_release();
  ASSERT_TRUE(update(publish("1.0", v1)).has_value());
  auto v2 = v1;
  // A new file made of whole chunks of a.pak, in another order, and an empty file.
  v2.push_back(
      {"data/mix.pak", v1[1].content.substr(2 * kChunk, kChunk) + v1[1].content.substr(0, kChunk)});
  v2.push_back({"logs/new-empty.log", ""});
  Manifest m2 = publish("2.0", v2);
  server_.clear_log();
  reports_.clear();
  Plan plan = survey(patcher(), m2, false, {});
  EXPECT_EQ(plan.download_total, 0u);
  ASSERT_TRUE(apply(patcher(), m2, plan, reports_.fn()).has_value());

  EXPECT_EQ(server_.total_requests(), 0);
  EXPECT_TRUE(reports_.of(Phase::downloading).empty());
  EXPECT_EQ(reports_.of(Phase::verifying).size(), 2u);
  expect_installed(v2, m2);
}

TEST_F(ApplyTest, InterruptedDownloadResumesAndRefetchesOnlyMissingOrDamagedChunks) {
  auto files = first_release();
  Manifest m = make_release("1.0", files, kChunk, &server_);
  serve_manifest(server_, m);
  // One chunk of a.pak is missing on the server: the first run fails after four attempts.
  const std::string missing = m.files[1].chunks[3].hash;
  std::set<std::string> others;
  for (const auto& f : m.files) {
    for (const auto& c : f.chunks) {
      if (c.hash != missing) others.insert(chunk_path(c.hash));
    }
  }
  // The missing chunk's answers wait until every other chunk has been asked for: those transfers
  // then run to their end while the missing one fails, so the first run stages everything else.
  std::mutex asked_mutex;
  std::condition_variable asked_changed;
  std::set<std::string> asked;
  std::atomic<bool> block{true};
  server_.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (!block.load()) return false;
    std::unique_lock lock(asked_mutex);
    if (req.path != chunk_path(missing)) {
      if (others.contains(req.path)) asked.insert(req.path);
      asked_changed.notify_all();
      return false;
    }
    // A minute bounds only a hang.
    asked_changed.wait_for(lock, 60s, [&] { return asked.size() == others.size(); });
    res.status = 404;
    return true;
  });
  Status first = update(m);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().to_string(),
            "downloading " + server_.url() + chunk_path(missing) + ": http status: 404");
  EXPECT_TRUE(fs::exists(marker_path(game())));
  EXPECT_FALSE(fs::exists(game() / "bin/game"));  // nothing moved before the failure

  // Damage the last chunk of a fully staged file between the runs.
  const FileEntry& game_entry = m.files[0];
  fs::path staged = staging_dir(game()) / "bin/game";
  ASSERT_EQ(read_file(staged), files[0].content);
  {
    std::string bytes = read_file(staged);
    bytes.back() ^= 0x55;
    write_file(staged, bytes);
  }
  block = false;
  server_.clear_log();
  reports_.clear();
  ASSERT_TRUE(update(m).has_value());
  expect_installed(files, m);
  // The second run's count starts with everything the first one staged: all but the two chunks it
  // fetches again, out of the whole release.
  std::uint64_t whole = 0;
  for (const auto& f : m.files) {
    for (const auto& c : f.chunks) whole += c.packed;
  }
  std::uint64_t refetched = game_entry.chunks.back().packed;
  for (const auto& c : m.files[1].chunks) refetched += c.hash == missing ? c.packed : 0;
  const auto downloading = reports_.of(Phase::downloading);
  ASSERT_FALSE(downloading.empty());
  EXPECT_EQ(downloading.front(), (Progress{Phase::downloading, whole - refetched, whole}));
  EXPECT_EQ(downloading.back(), (Progress{Phase::downloading, whole, whole}));
  std::multiset<std::string> fetched;
  for (const auto& r : server_.requests()) {
    if (r.path.starts_with("/chunks/")) fetched.insert(r.path);
  }
  EXPECT_EQ(fetched, (std::multiset<std::string>{chunk_path(missing),
                                                 chunk_path(game_entry.chunks.back().hash)}));
}

// Many small files: neighbouring chunk objects come from the packs, one range request for each
// run, and no chunk object is asked for singly.
std::vector<ReleaseFile> small_files(int count, std::uint64_t seed) {
  std::vector<ReleaseFile> files;
  for (int i = 0; i < count; ++i) {
    const std::size_t size = 100 + static_cast<std::size_t>(i * 997) % (2 * kChunk);
    files.push_back({"assets/file" + std::to_string(1000 + i) + ".bin",
                     random_bytes(size, seed + static_cast<std::uint64_t>(i))});
  }
  return files;
}

std::vector<LoggedRequest> requests_under(const TestServer& server, std::string_view prefix) {
  std::vector<LoggedRequest> found;
  for (const auto& r : server.requests()) {
    if (r.path.starts_with(prefix)) found.push_back(r);
  }
  return found;
}

TEST_F(ApplyTest, SmallChunksComeFromPacksWithOneRangeRequestPerRun) {
  const auto files = small_files(40, 500);
  Manifest m = publish("1.0", files);
  const ServedPacks packs = serve_packs(server_, files, kChunk, 1 << 20);
  ASSERT_EQ(packs.index.packs.size(), 1u);

  ASSERT_TRUE(update(m).has_value());
  expect_installed(files, m);
  EXPECT_EQ(chunk_requests(), 0);
  const auto ranges = requests_under(server_, "/packs/");
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_TRUE(ranges[0].headers.contains("Range"));
  EXPECT_EQ(
      reports_.max_done(Phase::downloading), m.files.empty() ? 0 : [&] {
        std::uint64_t total = 0;
        std::set<std::string> seen;
        for (const auto& f : m.files) {
          for (const auto& c : f.chunks) {
            if (seen.insert(c.hash).second) total += c.packed;
          }
        }
        return total;
      }());
}

// Whatever a pack does not deliver intact is fetched from the chunk's own object, and only that.
TEST_F(ApplyTest, PackFailuresFallBackToSingleObjects) {
  const auto files = small_files(24, 700);
  struct Case {
    const char* name;
    // Changes the served packs; returns the number of chunk objects then expected singly.
    std::function<int(ServedPacks&, int distinct)> setup;
  };
  const std::vector<Case> cases = {
      {"no pack index",
       [&](ServedPacks& packs, int distinct) {
         server_.put("/" WRENPATCH_PLATFORM_NAME "/packs.idx", "");  // not an index: read as none
         (void)packs;
         return distinct;
       }},
      {"a server that ignores ranges",
       [&](ServedPacks& packs, int distinct) {
         server_.set_handler([packs](const httplib::Request& req, httplib::Response& res) {
           auto it = packs.packs.find(req.path);
           if (it == packs.packs.end()) return false;
           // The whole pack with 200, as a server without range support answers.
           res.set_content_provider(it->second.size(), "application/octet-stream",
                                    [body = it->second](std::size_t offset, std::size_t length,
                                                        httplib::DataSink& sink) {
                                      sink.write(body.data() + offset, length);
                                      return true;
                                    });
           res.status = 200;
           res.set_header("Accept-Ranges", "none");
           return true;
         });
         return distinct;
       }},
      {"a range answer that breaks off half-way",
       [&](ServedPacks& packs, int distinct) {
         const auto& entries = packs.index.entries;
         const std::uint64_t cut = entries[entries.size() / 2].offset + 1;
         int after = 0;
         for (const auto& e : entries) after += e.offset + e.length > cut;
         server_.set_handler([packs, cut](const httplib::Request& req, httplib::Response& res) {
           auto it = packs.packs.find(req.path);
           if (it == packs.packs.end()) return false;
           res.set_content_provider(
               it->second.size(), "application/octet-stream",
               [body = it->second, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                 if (offset < cut) sink.write(body.data() + offset, cut - offset);
                 return false;  // closes the connection
               });
           return true;
         });
         (void)distinct;
         return after;
       }},
      {"an index entry longer than its chunk object",
       [&](ServedPacks& packs, int) {
         // The pack's last object claims 64 MiB, and the pack as much more as that needs: an
         // index consistent in itself, but not with the manifest.
         auto& entries = packs.index.entries;
         auto last = std::max_element(entries.begin(), entries.end(), [](auto& a, auto& b) {
           return a.offset < b.offset;
         });
         last->length = (64u << 20) - 1;
         packs.index.packs[last->pack].size = last->offset + last->length;
         server_.put("/" WRENPATCH_PLATFORM_NAME "/packs.idx",
                     detail::serialize_pack_index(packs.index));
         return 1;
       }},
      {"one damaged object inside the range",
       [&](ServedPacks& packs, int) {
         const auto& entry = packs.index.entries[3];
         auto& body = packs.packs.begin()->second;
         body[entry.offset + entry.length / 2] ^= 0x5a;
         server_.put(packs.packs.begin()->first, body);
         return 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    server_.set_handler(nullptr);
    Manifest m = publish("1.0", files);
    ServedPacks packs = serve_packs(server_, files, kChunk, 1 << 20);
    std::set<std::string> distinct;
    for (const auto& f : m.files) {
      for (const auto& ch : f.chunks) distinct.insert(ch.hash);
    }
    const int expected = c.setup(packs, static_cast<int>(distinct.size()));
    server_.clear_log();

    Status result = update(m);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    expect_installed(files, m);
    EXPECT_EQ(chunk_requests(), expected);
    // No range asks for more than the packs hold: what an index claims is never fetched blindly.
    std::uint64_t pack_bytes = 0;
    for (const auto& [path, body] : packs.packs) pack_bytes += body.size();
    for (const auto& request : requests_under(server_, "/packs/")) {
      unsigned long long first = 0, last = 0;
      const auto range = request.headers.find("Range");
      ASSERT_NE(range, request.headers.end());
      ASSERT_EQ(std::sscanf(range->second.c_str(), "bytes=%llu-%llu", &first, &last), 2)
          << range->second;
      EXPECT_LT(last, pack_bytes) << range->second;
    }
  }
}

// The pack index is fetched from the start of the update, beside the staging work. An update that
// fails before its download abandons the fetch still on its way and reports its own failure.
TEST_F(ApplyTest, UpdateThatFailsWhileThePackIndexIsOnItsWayReportsTheFailure) {
  auto files = small_files(12, 600);
  files.push_back({"data/" + std::string(300, 'n') + "/x.bin", random_bytes(600, 77)});
  Manifest m = publish("1.0", files);
  serve_packs(server_, files, kChunk, 1 << 20);
  // The index is held until the update has returned (a minute bounds only a hang): the update
  // must not wait for it. The server's threads may outlive the test body while they wait.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  server_.set_handler([released, answered](const httplib::Request& req, httplib::Response&) {
    if (req.path != "/" WRENPATCH_PLATFORM_NAME "/packs.idx") return false;
    for (int i = 0; i < 6000 && !released->load(); ++i) std::this_thread::sleep_for(10ms);
    answered->store(true);
    return false;  // then served as put
  });
  Status result = update(m);  // no file system takes a folder name of 300 bytes
  EXPECT_FALSE(answered->load()) << "the update waited for the pack index";
  released->store(true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(requests_under(server_, "/packs/").size(), 0u);
  EXPECT_EQ(chunk_requests(), 0);
  EXPECT_FALSE(fs::exists(game() / files[0].path));
}

// New folders move into the game whole; a folder the game already has (here one the player made)
// receives its new files one by one, next to what is in it.
TEST_F(ApplyTest, NewFoldersMoveWholeAndExistingOnesReceiveFilesOneByOne) {
  write_file(game() / "saves/slot1.sav", "player save");
  const std::vector<ReleaseFile> files = {
      {"saves/default.cfg", "defaults"},
      {"maps/a.bin", random_bytes(3 * kChunk, 31)},
      {"maps/deep/er/b.bin", random_bytes(kChunk + 5, 32), true},
      {"top.txt", "top"},
  };
  Manifest m = publish("1.0", files);
  Status result = update(m);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  expect_installed(files, m);
  EXPECT_EQ(read_file(game() / "saves/slot1.sav"), "player save");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat((game() / "maps/deep/er/b.bin").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
#endif
}

// The files an update replaces or removes are freed on threads of their own, handed over in
// batches, with a bound on how many wait at once. An update that replaces and removes far more
// files than that bound ends byte-exact, with every obsolete file gone.
TEST_F(ApplyTest, UpdateThatReplacesAndRemovesManyFilesEndsByteExact) {
  const auto v1 = small_files(330, 5000);
  ASSERT_TRUE(update(publish("1.0", v1)).has_value());
  auto v2 = v1;
  v2.resize(230);
  for (auto& file : v2) file.content += "v2";
  Manifest m2 = publish("2.0", v2);
  Status updated = update(m2);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  expect_installed(v2, m2);
  for (std::size_t i = 230; i < v1.size(); ++i) EXPECT_FALSE(fs::exists(game() / v1[i].path));
}

// `update` in one call: the record is read, and its files' sizes queried, while the manifest is on
// its way. A file the player changed since is still found and rebuilt; nothing else is fetched.
TEST_F(ApplyTest, UpdateInOneCallFindsFilesChangedSinceTheRecord) {
  const auto files = first_release();
  Manifest m = publish("1.0", files);
  auto installed = wrenpatch::update(patcher(), WRENPATCH_PLATFORM_NAME, false, reports_.fn());
  ASSERT_TRUE(installed.has_value()) << installed.error().error.to_string();
  EXPECT_EQ(*installed, "1.0");
  expect_installed(files, m);

  write_file(game() / files[2].path, "short");  // the size no longer matches
  server_.clear_log();
  auto again = wrenpatch::update(patcher(), WRENPATCH_PLATFORM_NAME, false, reports_.fn());
  ASSERT_TRUE(again.has_value()) << again.error().error.to_string();
  expect_installed(files, m);
  EXPECT_EQ(requests_under(server_, "/chunks/").size() + requests_under(server_, "/packs/").size(),
            3u);  // b.pak's three chunks
}

// A manifest that cannot be had fails as the manifest's failure and touches nothing.
TEST_F(ApplyTest, UpdateInOneCallReportsAManifestFailureAsSuch) {
  const auto files = first_release();
  ASSERT_TRUE(update(publish("1.0", files)).has_value());
  server_.set_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!req.path.ends_with("/latest.json")) return false;
    res.status = 503;
    return true;
  });
  auto result = wrenpatch::update(patcher(), WRENPATCH_PLATFORM_NAME, false, reports_.fn());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().manifest);
  EXPECT_EQ(result.error().error.innermost(), "http status: 503");
  EXPECT_FALSE(fs::exists(marker_path(game())));
  EXPECT_EQ(read_file(game() / files[0].path), files[0].content);
}

// Closing the launcher during a download from a slow server: the stop request ends the update with
// "stopped" within a second or two, whatever the transfers in flight wait for. What stays is what
// a crash leaves (the marker, the chunks staged so far), and the next update resumes from it and
// finishes the folder byte for byte.
TEST_F(ApplyTest, StopDuringASlowDownloadEndsPromptlyAndTheNextUpdateResumes) {
  std::vector<ReleaseFile> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back({"data/part" + std::to_string(i) + ".pak", random_bytes(10 * kChunk, 60 + i)});
  }
  Manifest m = publish("1.0", files);
  // The first few chunk objects come at once, every later one only after a long wait. The server's
  // threads may outlive the test body while they wait.
  // Held until the test ends (a minute bounds only a hang).
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_shared<std::atomic<int>>(0);
  auto slow = std::make_shared<std::atomic<bool>>(true);
  server_.set_handler([answered, held, slow](const httplib::Request& req, httplib::Response&) {
    if (!req.path.starts_with("/chunks/") || answered->fetch_add(1) < 4) return false;
    held->fetch_add(1);
    for (int i = 0; i < 6000 && slow->load(); ++i) std::this_thread::sleep_for(10ms);
    return false;  // the object itself
  });

  std::stop_source stop;
  std::atomic<bool> downloading{false};
  ProgressFn progress = [&](const Progress& p) {
    if (p.phase == Phase::downloading) downloading = true;
  };
  std::chrono::steady_clock::time_point requested;
  std::jthread closer([&] {
    // Every worker waits on the server: one held request each.
    for (int i = 0; i < 6000 && held->load() < kDownloadWorkers; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    requested = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  const Patcher stoppable(game(), server_.url(),
                          PatcherOptions{.clock = &clock_, .stop = stop.get_token()});
  auto result = wrenpatch::update(stoppable, WRENPATCH_PLATFORM_NAME, false, progress);
  const auto ended = std::chrono::steady_clock::now();
  closer.join();
  *slow = false;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error.to_string(), "stopped");
  EXPECT_EQ(result.error().error.kind(), Error::Kind::stopped);
  EXPECT_TRUE(downloading);
  EXPECT_EQ(held->load(), kDownloadWorkers);
  // The transfers end at the client's next look at the stop (about a second); far less than the
  // minute the server holds them. The bound is one against a transfer that ignores the stop.
  EXPECT_LT(ended - requested, 20s);
  EXPECT_TRUE(fs::exists(marker_path(game())));
  EXPECT_TRUE(fs::exists(staging_dir(game())));
  EXPECT_FALSE(fs::exists(game() / files[0].path));
  EXPECT_FALSE(read_installed(game()).has_value());

  const int first_run = chunk_requests();
  server_.clear_log();
  auto resumed = wrenpatch::update(patcher(), WRENPATCH_PLATFORM_NAME, false, reports_.fn());
  ASSERT_TRUE(resumed.has_value()) << resumed.error().error.to_string();
  expect_installed(files, m);
  // The chunks answered before the stop are not fetched again.
  EXPECT_LE(chunk_requests(), 40 - 4);
  EXPECT_GE(first_run, 4);
}

// A stop request during the survey's hashing, or once the staged files are verified and before any
// is moved, ends the update there with "stopped", leaving the game as a crash at that point would;
// the next update finishes it.
TEST_F(ApplyTest, StopDuringHashingOrBeforeTheMovesLeavesTheGameAsACrashWould) {
  struct Case {
    const char* name;
    Phase phase;
    bool repair;
    bool marker_after;
  };
  for (const Case& c : {Case{"survey's hashing", Phase::checking, true, false},
                        Case{"before the moves", Phase::verifying, false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path game_dir = dir / "game";
    auto v1 = small_files(20, 700);
    Manifest m1 = publish("1.0", v1);
    ASSERT_TRUE(wrenpatch::update(Patcher(game_dir, server_.url(), {&clock_}),
                                  WRENPATCH_PLATFORM_NAME, false, {})
                    .has_value());
    auto v2 = v1;
    for (auto& f : v2) f.content += "v2";
    Manifest m2 = publish("2.0", v2);

    std::stop_source stop;
    std::atomic<int> reports_after_stop{0};
    ProgressFn progress = [&](const Progress& p) {
      if (stop.stop_requested()) ++reports_after_stop;
      // Verification reports the files hashed during the download at once: all of them here.
      if (p.phase == c.phase && (c.phase == Phase::checking || p.done == p.total)) {
        stop.request_stop();
      }
    };
    const Patcher stoppable(game_dir, server_.url(),
                            PatcherOptions{.clock = &clock_, .stop = stop.get_token()});
    auto result = wrenpatch::update(stoppable, WRENPATCH_PLATFORM_NAME, c.repair, progress);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error.to_string(), "stopped");
    EXPECT_EQ(result.error().error.kind(), Error::Kind::stopped);
    // Hashing ends at the files in hand: far fewer than all twenty report after the request.
    EXPECT_LT(reports_after_stop.load(), 10);
    EXPECT_EQ(fs::exists(marker_path(game_dir)), c.marker_after);
    for (std::size_t i = 0; i < v1.size(); ++i) {
      EXPECT_EQ(read_file(game_dir / v1[i].path), v1[i].content) << v1[i].path;
    }
    EXPECT_EQ(read_installed(game_dir)->version, "1.0");

    auto finished = wrenpatch::update(Patcher(game_dir, server_.url(), {&clock_}),
                                      WRENPATCH_PLATFORM_NAME, false, {});
    ASSERT_TRUE(finished.has_value()) << finished.error().error.to_string();
    for (const auto& f : v2) EXPECT_EQ(read_file(game_dir / f.path), f.content) << f.path;
    EXPECT_FALSE(fs::exists(marker_path(game_dir)));
    EXPECT_EQ(read_installed(game_dir)->version, "2.0");
  }
}

// A range download that stopped part-way leaves its finished chunks staged; the next run asks only
// for the rest.
TEST_F(ApplyTest, InterruptedRangeDownloadResumesWithoutFetchingFinishedChunks) {
  const auto files = small_files(30, 900);
  Manifest m = publish("1.0", files);
  const ServedPacks packs = serve_packs(server_, files, kChunk, 1 << 20);
  const auto& entries = packs.index.entries;
  const std::uint64_t cut = entries[entries.size() / 2].offset;
  std::atomic<bool> broken{true};
  server_.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (!broken) return false;
    if (req.path.starts_with("/chunks/")) {
      res.status = 503;
      return true;
    }
    auto it = packs.packs.find(req.path);
    if (it == packs.packs.end()) return false;
    res.set_content_provider(
        it->second.size(), "application/octet-stream",
        [body = it->second, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < cut) sink.write(body.data() + offset, cut - offset);
          return false;
        });
    return true;
  });
  ASSERT_FALSE(update(m).has_value());
  EXPECT_TRUE(fs::exists(marker_path(game())));

  broken = false;
  server_.clear_log();
  ASSERT_TRUE(update(m).has_value());
  expect_installed(files, m);
  EXPECT_EQ(chunk_requests(), 0);
  const auto ranges = requests_under(server_, "/packs/");
  ASSERT_EQ(ranges.size(), 1u);
  const auto range = ranges[0].headers.find("Range");
  ASSERT_NE(range, ranges[0].headers.end());
  EXPECT_EQ(range->second,
            "bytes=" + std::to_string(cut) + "-" + std::to_string(packs.index.packs[0].size - 1));
}

// A chunk object whose transfer broke off is continued by the next run where it stopped, with a
// range request; the kept bytes (and the chunks staged whole) count as downloaded from the start
// of that run. Whatever the
// server answers to the range, and whatever became of the kept bytes, the result is the release
// byte for byte and the kept bytes are gone afterwards. Kept bytes longer than the object are
// never continued: they are removed and the object fetched whole.
TEST_F(ApplyTest, BrokenOffChunkObjectIsContinuedByTheNextRun) {
  const std::vector<ReleaseFile> files = {{"data/a.pak", random_bytes(3 * kChunk, 70)}};
  struct Case {
    const char* name;
    // Changes what the first run kept, or the server; returns the kept length the second run
    // continues (0: none, the object is asked for whole).
    std::function<std::size_t(const fs::path& kept, std::size_t length, const std::string& object)>
        setup;
    // Requests for the object in the second run: the range, and the whole object when the range
    // was refused or the continued body turned out wrong.
    std::size_t requests;
    // A pause before the whole object: the continued body was one failed attempt.
    bool paused;
  };
  const std::vector<Case> cases = {
      {"the server continues at the kept length",
       [](const fs::path&, std::size_t length, const std::string&) { return length; }, 1, false},
      {"the server ignores ranges",
       [&](const fs::path&, std::size_t length, const std::string&) {
         server_.ignore_ranges(true);
         return length;
       },
       1, false},
      {"the kept bytes were changed",
       [](const fs::path& kept, std::size_t length, const std::string&) {
         std::string bytes = read_file(kept);
         bytes[length / 2] ^= 0x21;
         write_file(kept, bytes);
         return length;
       },
       2, true},
      {"the kept bytes are longer than the object",
       [](const fs::path& kept, std::size_t, const std::string& object) {
         write_file(kept, object + "more");
         return std::size_t{0};
       },
       1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    server_.set_handler(nullptr);
    server_.ignore_ranges(false);
    const Manifest m = publish("1.0", files);
    const Chunk& broken = m.files[0].chunks[1];
    const std::string object = zstd_compress(files[0].content.substr(kChunk, kChunk));
    ASSERT_EQ(object.size(), broken.packed);
    const std::size_t cut = object.size() / 2;
    // The first run: the object breaks off after `cut` bytes, and every later attempt fails.
    server_.set_handler([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path != chunk_path(broken.hash)) return false;
      if (req.has_header("Range")) {
        res.status = 503;
        return true;
      }
      res.set_content_provider(object.size(), "application/octet-stream",
                               [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(object.data(), cut);
                                 return false;  // closes the connection
                               });
      return true;
    });
    auto failed = update(m);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().outermost(), "downloading " + server_.url() + chunk_path(broken.hash));
    const fs::path kept = partial_dir(game()) / broken.hash;
    ASSERT_EQ(read_file(kept), object.substr(0, cut));

    // The chunks that the first run staged whole count as downloaded from the start too.
    std::uint64_t staged_whole = 0;
    {
      const std::string staged = read_file(staging_dir(game()) / "data/a.pak");
      for (std::size_t i = 0; i < m.files[0].chunks.size(); ++i) {
        const bool whole = staged.substr(i * kChunk, kChunk) ==
                           files[0].content.substr(i * kChunk, kChunk);
        if (i != 1 && whole) staged_whole += m.files[0].chunks[i].packed;
      }
    }
    server_.set_handler(nullptr);
    const std::size_t length = c.setup(kept, cut, object);
    server_.clear_log();
    reports_.clear();
    FakeClock clock;
    const Patcher p(game(), server_.url(), {&clock});
    const Plan plan = survey(p, m, false, {});
    ASSERT_TRUE(apply(p, m, plan, reports_.fn()).has_value());

    expect_installed(files, m);
    EXPECT_FALSE(fs::exists(partial_dir(game())));
    const auto asked = requests_under(server_, chunk_path(broken.hash));
    ASSERT_EQ(asked.size(), c.requests);
    const auto range = asked[0].headers.find("Range");
    if (length == 0) {
      EXPECT_EQ(range, asked[0].headers.end());
    } else {
      ASSERT_NE(range, asked[0].headers.end());
      EXPECT_EQ(range->second, "bytes=" + std::to_string(length) + "-");
    }
    if (asked.size() == 2) {
      EXPECT_FALSE(asked[1].headers.contains("Range"));
    }
    EXPECT_EQ(clock.sleeps().size(), c.paused ? 1u : 0u);
    const auto downloading = reports_.of(Phase::downloading);
    ASSERT_FALSE(downloading.empty());
    EXPECT_EQ(downloading.front(),
              (Progress{Phase::downloading, staged_whole + length, plan.download_total}));
    EXPECT_EQ(downloading.back(),
              (Progress{Phase::downloading, plan.download_total, plan.download_total}));
  }
  server_.ignore_ranges(false);
}

// Closing the launcher while a chunk object arrives (a stop request) keeps what arrived, exactly as
// a broken-off transfer does, and the next run asks only for the rest.
TEST_F(ApplyTest, StopInTheMiddleOfAChunkObjectKeepsItsFirstBytesForTheNextRun) {
  const std::vector<ReleaseFile> files = {{"data/a.pak", random_bytes(kChunk, 71)}};
  const Manifest m = publish("1.0", files);
  const Chunk& chunk = m.files[0].chunks[0];
  const std::string object = zstd_compress(files[0].content);
  ASSERT_EQ(object.size(), chunk.packed);
  const std::size_t cut = object.size() / 2;
  auto release = std::make_shared<std::atomic<bool>>(false);
  server_.set_handler([&, release](const httplib::Request& req, httplib::Response& res) {
    if (req.path != chunk_path(chunk.hash) || req.has_header("Range")) return false;
    res.set_content_provider(object.size(), "application/octet-stream",
                             [&, release](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(object.data(), cut);
                               // The rest never comes while the test runs: a slow line (a
                               // minute bounds only a hang).
                               for (int i = 0; i < 6000 && !*release; ++i) {
                                 std::this_thread::sleep_for(10ms);
                               }
                               return false;
                             });
    return true;
  });

  std::stop_source stop;
  ProgressFn progress = [&](const Progress& p) {
    if (p.phase == Phase::downloading && p.done >= cut) stop.request_stop();
  };
  const Patcher stoppable(game(), server_.url(),
                          PatcherOptions{.clock = &clock_, .stop = stop.get_token()});
  auto result = wrenpatch::update(stoppable, WRENPATCH_PLATFORM_NAME, false, progress);
  *release = true;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error.to_string(), "stopped");
  EXPECT_EQ(result.error().error.kind(), Error::Kind::stopped);
  EXPECT_EQ(read_file(partial_dir(game()) / chunk.hash), object.substr(0, cut));

  server_.set_handler(nullptr);
  server_.clear_log();
  auto resumed = wrenpatch::update(patcher(), WRENPATCH_PLATFORM_NAME, false, {});
  ASSERT_TRUE(resumed.has_value()) << resumed.error().error.to_string();
  expect_installed(files, m);
  const auto asked = requests_under(server_, chunk_path(chunk.hash));
  ASSERT_EQ(asked.size(), 1u);
  const auto range = asked[0].headers.find("Range");
  ASSERT_NE(range, asked[0].headers.end());
  EXPECT_EQ(range->second, "bytes=" + std::to_string(cut) + "-");
  EXPECT_FALSE(fs::exists(partial_dir(game())));
}

// The chunk objects of a release, by their path on the server (compressed as `make_release` does).
std::map<std::string, std::string> chunk_objects(const std::vector<ReleaseFile>& files) {
  std::map<std::string, std::string> objects;
  for (const ReleaseFile& file : files) {
    for (std::size_t at = 0; at < file.content.size(); at += kChunk) {
      const std::string bytes = file.content.substr(at, kChunk);
      objects.emplace(chunk_path(blake3_hex(bytes)), zstd_compress(bytes));
    }
  }
  return objects;
}

// The files in `.wren/partial`, by name, with their sizes (none when there is no such folder).
std::map<std::string, std::uintmax_t> kept_files(const fs::path& game_dir) {
  std::map<std::string, std::uintmax_t> kept;
  const fs::path dir = partial_dir(game_dir);
  if (!fs::is_directory(dir)) return kept;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_directory()) {
      kept[fs::relative(entry.path(), dir).generic_string()] = fs::file_size(entry.path());
    }
  }
  return kept;
}

// An update stopped at a safe point and run again fetches no byte twice: over both runs the
// server sends each chunk object exactly once in full, whether the stop came between chunk
// transfers, inside one (its rest is asked for with a range) or while the download's files were
// being verified. The server counts what it writes of each object.
TEST_F(ApplyTest, StoppedUpdateRunAgainFetchesNoByteTwice) {
  std::vector<ReleaseFile> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back({"data/" + std::to_string(i) + ".pak", random_bytes(4 * kChunk, 300 + i)});
  }
  const auto objects = chunk_objects(files);
  ASSERT_EQ(objects.size(), 12u);
  std::uint64_t all = 0;
  for (const auto& [path, object] : objects) all += object.size();
  const std::string stalled = objects.begin()->first;
  const std::size_t cut = objects.begin()->second.size() / 2;
  constexpr int kServedBeforeHold = 4;

  enum class StopAt { between_transfers, inside_an_object, verifying };
  for (const StopAt at : {StopAt::between_transfers, StopAt::inside_an_object, StopAt::verifying}) {
    SCOPED_TRACE(static_cast<int>(at));
    fs::remove_all(game());
    const Manifest m = publish("1.0", files);
    // What the server wrote of each object, in both runs. The server's threads share it (and
    // the objects), so that one still ending a held request never reaches into a finished case.
    struct Served {
      std::map<std::string, std::string> objects;
      std::mutex mutex;
      std::map<std::string, std::uint64_t> sent;
      std::atomic<int> count{0};
      std::atomic<std::uint64_t> bytes{0};
      std::atomic<int> arrived{0};
      std::atomic<bool> first_run{true};
      std::atomic<bool> released{false};
      // Until the stop has been seen (a minute bounds only a hang).
      void hold() const {
        for (int i = 0; i < 6000 && !released; ++i) std::this_thread::sleep_for(10ms);
      }
    };
    auto shared = std::make_shared<Served>();
    shared->objects = objects;
    std::atomic<int>& served = shared->count;
    std::atomic<std::uint64_t>& served_bytes = shared->bytes;
    server_.ignore_ranges(true);
    server_.set_handler([shared, at, stalled, cut](const httplib::Request& req,
                                                   httplib::Response& res) {
      const auto object = shared->objects.find(req.path);
      if (object == shared->objects.end()) return false;
      const std::string& body = object->second;
      std::size_t from = 0;
      if (req.has_header("Range")) {
        const std::string range = req.get_header_value("Range");
        EXPECT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
        from = std::stoul(range.substr(6));
        if (from >= body.size()) {
          // As web servers answer a range past the end.
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
          return true;
        }
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(body.size() - 1) + "/" +
                                            std::to_string(body.size()));
      }
      const bool first_run = shared->first_run;
      if (first_run && at == StopAt::between_transfers && ++shared->arrived > kServedBeforeHold) {
        // Held until the stop: this transfer never starts.
        shared->hold();
        res.status = 503;
        return true;
      }
      const bool cut_short = first_run && at == StopAt::inside_an_object && req.path == stalled;
      res.set_content_provider(
          body.size() - from, "application/octet-stream",
          [shared, &body, from, cut, cut_short, path = req.path](std::size_t, std::size_t,
                                                                 httplib::DataSink& sink) {
            // Counted before they go, so that the client never has bytes not counted yet.
            const std::size_t length = cut_short ? cut : body.size() - from;
            {
              std::lock_guard lock(shared->mutex);
              shared->sent[path] += length;
            }
            shared->bytes += length;
            ++shared->count;
            if (!sink.write(body.data() + from, length)) return false;
            if (!cut_short) return true;
            shared->hold();  // the rest never comes in this run
            return false;
          });
      return true;
    });

    std::stop_source stop;
    std::atomic<bool> downloaded{false};
    ProgressFn progress = [&](const Progress& p) {
      if (p.phase == Phase::downloading && p.done == p.total) downloaded = true;
      switch (at) {
        case StopAt::between_transfers:
          // Every byte served so far has arrived, and nothing else is on its way.
          if (p.phase == Phase::downloading && served >= kServedBeforeHold &&
              p.done >= served_bytes) {
            stop.request_stop();
          }
          break;
        case StopAt::inside_an_object:
          // Everything but the stalled object's rest has arrived.
          if (p.phase == Phase::downloading &&
              p.done >= all - (objects.at(stalled).size() - cut)) {
            stop.request_stop();
          }
          break;
        case StopAt::verifying:
          if (p.phase == Phase::verifying && downloaded) stop.request_stop();
          break;
      }
    };
    const Patcher stoppable(game(), server_.url(),
                            PatcherOptions{.clock = &clock_, .stop = stop.get_token()});
    auto stopped = wrenpatch::update(stoppable, WRENPATCH_PLATFORM_NAME, false, progress);
    shared->released = true;
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().error.kind(), Error::Kind::stopped);
    EXPECT_EQ(stopped.error().release, "1.0");
    if (at == StopAt::inside_an_object) {
      EXPECT_EQ(read_file(partial_dir(game()) / objects.begin()->first.substr(11)),
                objects.begin()->second.substr(0, cut));
    }

    shared->first_run = false;
    server_.clear_log();
    auto resumed = wrenpatch::update(patcher(), WRENPATCH_PLATFORM_NAME, false, {});
    ASSERT_TRUE(resumed.has_value()) << resumed.error().error.to_string();
    expect_installed(files, m);
    std::map<std::string, std::uint64_t> whole;
    for (const auto& [path, object] : objects) whole[path] = object.size();
    {
      std::lock_guard lock(shared->mutex);
      EXPECT_EQ(shared->sent, whole);
    }
    if (at == StopAt::inside_an_object) {
      const auto asked = requests_under(server_, stalled);
      ASSERT_EQ(asked.size(), 1u);
      const auto range = asked[0].headers.find("Range");
      ASSERT_NE(range, asked[0].headers.end());
      EXPECT_EQ(range->second, "bytes=" + std::to_string(cut) + "-");
    }
    if (at == StopAt::verifying) {
      EXPECT_TRUE(requests_under(server_, "/chunks/").empty());
    }
    server_.set_handler(nullptr);
    server_.ignore_ranges(false);
  }
}

// A server that answers chunk objects with more than their packed size (which the manifest,
// signed where releases are, gives) has each such answer refused where it goes beyond it: the
// update fails as the server's problem, `.wren/partial` never holds more of an object than its
// packed size, and a later run against a server that behaves installs the release byte for byte.
// One that does it once per chunk costs each chunk one more request, and nothing else.
TEST_F(ApplyTest, ChunkAnswersLongerThanTheirObjectAreRefusedAndNeverKept) {
  const std::vector<ReleaseFile> files = {{"data/a.pak", random_bytes(3 * kChunk, 72)},
                                          {"data/b.pak", random_bytes(2 * kChunk + 100, 73)}};
  const auto objects = chunk_objects(files);
  const std::string junk = random_bytes(3 * kChunk, 74);
  struct Case {
    const char* name;
    // The answer announces 64 MiB less a byte, and the connection closes after the object and
    // three times as much again; otherwise the object and as much junk is all the answer.
    bool announce_64_mib;
    // Only each chunk's first answer is too long.
    bool once;
  };
  const Case cases[] = {
      {"the object and more, all of it", false, false},
      {"64 MiB announced, cut after more than the object", true, false},
      {"too long once, then the object", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    server_.set_handler(nullptr);
    const Manifest m = publish("1.0", files);
    std::map<std::string, std::uint32_t> packed;
    for (const FileEntry& file : m.files) {
      for (const Chunk& chunk : file.chunks) packed[chunk.hash] = chunk.packed;
    }
    std::mutex mutex;
    std::set<std::string> answered;
    server_.set_handler([&](const httplib::Request& req, httplib::Response& res) {
      const auto it = objects.find(req.path);
      if (it == objects.end()) return false;
      {
        std::lock_guard lock(mutex);
        if (!answered.insert(req.path).second && c.once) return false;
      }
      if (!c.announce_64_mib) {
        res.set_content(it->second + junk.substr(0, it->second.size()), "application/octet-stream");
        return true;
      }
      res.set_content_provider(
          (64u << 20) - 1, "application/octet-stream",
          [&, body = it->second + junk](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write(body.data(), body.size());
            return false;  // closes the connection
          });
      return true;
    });
    server_.clear_log();

    Status result = update(m);
    for (const auto& [name, size] : kept_files(game())) {
      ASSERT_TRUE(packed.contains(name)) << name;
      EXPECT_LE(size, packed[name]) << name;
    }
    if (c.once) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      expect_installed(files, m);
      for (const auto& [path, object] : objects) EXPECT_EQ(server_.count(path), 2) << path;
      for (const auto& request : server_.requests()) {
        EXPECT_FALSE(request.headers.contains("Range"));
      }
      EXPECT_FALSE(fs::exists(partial_dir(game())));
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Error::Kind::chunk_download);
    std::smatch parts;
    const std::string why = result.error().innermost();
    ASSERT_TRUE(std::regex_match(
        why, parts,
        std::regex("chunk ([0-9a-f]{64})'s object is ([0-9]+) bytes, but the server sent at "
                   "least ([0-9]+)")))
        << result.error().to_string();
    ASSERT_TRUE(packed.contains(parts[1].str()));
    EXPECT_EQ(std::stoull(parts[2].str()), packed[parts[1].str()]);
    EXPECT_GT(std::stoull(parts[3].str()), packed[parts[1].str()]);

    server_.set_handler(nullptr);
    ASSERT_TRUE(update(m).has_value());
    expect_installed(files, m);
    EXPECT_FALSE(fs::exists(partial_dir(game())));
  }
}

// When an update starts, `.wren/partial` keeps only what it continues: the kept bytes of chunks its
// plan needs, no longer than their objects. Another release's, one longer than its object and
// anything else there are gone before the first chunk is asked for, and what stays is continued.
TEST_F(ApplyTest, KeptBytesThatTheUpdateDoesNotContinueAreRemovedWhenItStarts) {
  const std::vector<ReleaseFile> files = {{"data/a.pak", random_bytes(3 * kChunk, 75)}};
  const Manifest m = publish("1.0", files);
  const Chunk& continued = m.files[0].chunks[0];
  const Chunk& too_long = m.files[0].chunks[1];
  const auto objects = chunk_objects(files);
  const std::string& first = objects.at(chunk_path(continued.hash));
  const std::size_t half = first.size() / 2;
  const Manifest other = make_release("0.9", {{"data/a.pak", random_bytes(kChunk, 76)}}, kChunk);

  const fs::path kept = partial_dir(game());
  write_file(kept / continued.hash, first.substr(0, half));
  write_file(kept / too_long.hash, objects.at(chunk_path(too_long.hash)) + "more");
  write_file(kept / other.files[0].chunks[0].hash, random_bytes(2000, 77));
  write_file(kept / "notes.txt", "left by someone");
  write_file(kept / "sub" / continued.hash, first);

  std::mutex mutex;
  std::optional<std::map<std::string, std::uintmax_t>> at_first_request;
  server_.set_handler([&](const httplib::Request& req, httplib::Response&) {
    if (req.path.starts_with("/chunks/")) {
      std::lock_guard lock(mutex);
      if (!at_first_request) at_first_request = kept_files(game());
    }
    return false;
  });
  server_.clear_log();

  ASSERT_TRUE(update(m).has_value());
  expect_installed(files, m);
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(at_first_request.has_value());
    EXPECT_EQ(*at_first_request, (std::map<std::string, std::uintmax_t>{{continued.hash, half}}));
  }
  const auto asked = requests_under(server_, chunk_path(continued.hash));
  ASSERT_EQ(asked.size(), 1u);
  const auto range = asked[0].headers.find("Range");
  ASSERT_NE(range, asked[0].headers.end());
  EXPECT_EQ(range->second, "bytes=" + std::to_string(half) + "-");
  const auto whole = requests_under(server_, chunk_path(too_long.hash));
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_FALSE(whole[0].headers.contains("Range"));
  EXPECT_FALSE(fs::exists(kept));
}

// In a pack range too, the bytes of a chunk object count as they arrive, not only once the object
// is complete: the answer stops half-way through the first object until a report has shown it.
TEST_F(ApplyTest, PackRangeReportsBytesBeforeItsFirstObjectIsComplete) {
  const auto files = small_files(10, 900);
  const Manifest m = publish("1.0", files);
  const ServedPacks packs = serve_packs(server_, files, kChunk, 1 << 20);
  ASSERT_EQ(packs.index.packs.size(), 1u);
  const std::uint64_t first = packs.index.entries[0].length;
  std::mutex mutex;
  std::condition_variable changed;
  bool part_seen = false;
  server_.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    auto it = packs.packs.find(req.path);
    if (it == packs.packs.end()) return false;
    res.set_content_provider(
        it->second.size(), "application/octet-stream",
        [&, body = it->second, start = std::optional<std::size_t>()](
            std::size_t offset, std::size_t length, httplib::DataSink& sink) mutable {
          if (!start) {
            start = offset;
            sink.write(body.data() + offset, first / 2);
            std::unique_lock lock(mutex);
            // A bound only so that a missing report fails the test instead of hanging it.
            changed.wait_for(lock, 20s, [&] { return part_seen; });
            return true;
          }
          return sink.write(body.data() + offset, length);
        });
    return true;
  });
  const Patcher p = patcher();
  const Plan plan = survey(p, m, false, {});
  ASSERT_TRUE(apply(p, m, plan, [&](const Progress& report) {
                std::lock_guard lock(mutex);
                if (report.phase == Phase::downloading && report.done > 0 && report.done < first) {
                  part_seen = true;
                }
                changed.notify_all();
              }).has_value());

  expect_installed(files, m);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(part_seen);
  EXPECT_EQ(chunk_requests(), 0);
}

// While the first attempts at every chunk fail and are retried after pauses, a fresh install
// shows the download phase from the start, not only once a chunk has arrived.
TEST_F(ApplyTest, FreshInstallReportsDownloadingBeforeAnyChunkArrives) {
  const auto files = first_release();
  const Manifest m = publish("1.0", files);
  std::mutex mutex;
  std::set<std::string> failed_once;
  int answered = 0;  // chunk objects sent
  std::vector<std::pair<Progress, int>> seen;
  server_.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (!req.path.starts_with("/chunks/")) return false;
    std::lock_guard lock(mutex);
    if (failed_once.insert(req.path).second) {
      res.status = 503;
      return true;
    }
    ++answered;
    return false;
  });
  const Patcher p = patcher();
  const Plan plan = survey(p, m, false, {});
  ASSERT_TRUE(apply(p, m, plan, [&](const Progress& report) {
                std::lock_guard lock(mutex);
                if (report.phase == Phase::downloading) seen.emplace_back(report, answered);
              }).has_value());

  expect_installed(files, m);
  std::lock_guard lock(mutex);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().first, (Progress{Phase::downloading, 0, plan.download_total}));
  EXPECT_EQ(seen.front().second, 0);
  EXPECT_EQ(seen.back().first,
            (Progress{Phase::downloading, plan.download_total, plan.download_total}));
}

// A chunk object of two zstd frames, listed twice in the manifest, once with the first frame's
// length as its packed size and once with the whole object's (as the survey counts it: the last
// occurrence). The download counts the whole object and so reaches the plan's total by itself,
// before the closing report.
TEST_F(ApplyTest, DownloadCountsToThePlansTotalWhenAHashHasTwoPackedSizes) {
  const std::string bytes = random_bytes(kChunk, 80);
  const std::vector<ReleaseFile> files = {{"data/a.pak", random_bytes(kChunk, 81) + bytes},
                                          {"data/b.pak", bytes + random_bytes(100, 82)}};
  Manifest m = make_release("1.0", files, kChunk, &server_);
  const std::string first = zstd_compress(bytes.substr(0, 1000));
  const std::string second = zstd_compress(bytes.substr(1000));
  Chunk& early = m.files[0].chunks[1];
  Chunk& late = m.files[1].chunks[0];
  ASSERT_EQ(early.hash, late.hash);
  server_.put(chunk_path(early.hash), first + second);
  early.packed = static_cast<std::uint32_t>(first.size());
  late.packed = static_cast<std::uint32_t>(first.size() + second.size());
  serve_manifest(server_, m);

  const Patcher p = patcher();
  const Plan plan = survey(p, m, false, {});
  ASSERT_TRUE(apply(p, m, plan, reports_.fn()).has_value());

  expect_installed(files, m);
  const auto downloading = reports_.of(Phase::downloading);
  ASSERT_GE(downloading.size(), 2u);
  // The closing report comes after every worker has ended: it is the last.
  EXPECT_EQ(downloading.back(),
            (Progress{Phase::downloading, plan.download_total, plan.download_total}));
  std::uint64_t most = 0;
  for (std::size_t i = 0; i + 1 < downloading.size(); ++i) {
    most = std::max(most, downloading[i].done);
  }
  EXPECT_EQ(most, plan.download_total);
}

#ifdef __linux__
// Sets or clears the immutable attribute of a file (which no rename may replace); false when this
// system or file system does not let the tests set it.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}
#endif

// A rename the system refuses (here: a file marked immutable, as the running game's open file is
// on Windows): the update fails naming the file, and the next run finishes the job.
TEST_F(ApplyTest, UnreplaceablePathFailsWithGameStillOpenAndNextRunFinishes) {
#ifndef __linux__
  GTEST_SKIP() << "Linux only (a file made immutable); on Windows the platform_win32_test case "
                  "with a file the game holds open covers this failure";
#else
  auto v1 = first_release();
  ASSERT_TRUE(update(publish("1.0", v1)).has_value());
  auto v2 = v1;
  for (auto& f : v2) f.content += "v2";
  Manifest m2 = publish("2.0", v2);

  const fs::path held = game() / "data/a.pak";
  if (!set_immutable(held, true)) {
    GTEST_SKIP() << "needs the immutable attribute (CAP_LINUX_IMMUTABLE on a file system that "
                    "has it) to make a file that no rename replaces";
  }
  struct Release {
    fs::path path;
    ~Release() { set_immutable(path, false); }
  } release{held};

  Status result = update(m2);
  ASSERT_FALSE(result.has_value());
  ASSERT_GE(result.error().chain().size(), 2u);
  EXPECT_EQ(result.error().outermost(), "replacing data/a.pak (is the game still open?)");
  EXPECT_EQ(read_file(game() / "bin/game"), v2[0].content);    // before it: moved
  EXPECT_EQ(read_file(game() / "data/a.pak"), v1[1].content);  // failed: untouched
  EXPECT_EQ(read_file(game() / "readme.txt"), v1[3].content);  // after it: untouched
  EXPECT_TRUE(fs::exists(marker_path(game())));
  EXPECT_EQ(read_installed(game())->version, "1.0");

  // The game lets go of the file; the next run finishes the job.
  ASSERT_TRUE(set_immutable(held, false));
  ASSERT_TRUE(update(m2).has_value());
  expect_installed(v2, m2);
#endif
}

#ifndef _WIN32
// A folder on another file system than `near` (tmpfs at /dev/shm where the tests' folders lie on a
// disk), made for one test and removed with everything in it afterwards; empty when there is none.
class OtherFileSystemDir {
 public:
  explicit OtherFileSystemDir(const fs::path& near) {
    struct stat here {};
    struct stat there {};
    if (::stat(near.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
        here.st_dev == there.st_dev) {
      return;
    }
    path_ = fs::path("/dev/shm") / ("wrenpatch-test-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~OtherFileSystemDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};
#endif

// The player moved data/ to another disk and left a link to it: no staged file can be renamed into
// it, so each is copied across beside its place, flushed and renamed there, and a new folder inside
// it moves file by file. The update ends byte for byte, with executable bits kept, the link still a
// link, and no copy left beside any file.
TEST_F(ApplyTest, FolderMovedToAnotherFileSystemBehindALinkStillUpdates) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only (a folder linked to another file system)";
#else
  auto v1 = first_release();
  v1.push_back({"data/tool", random_bytes(kChunk + 9, 7), true});
  ASSERT_TRUE(update(publish("1.0", v1)).has_value());
  auto v2 = v1;
  for (auto& f : v2) f.content += "v2";
  v2.push_back({"data/new/c.pak", random_bytes(2 * kChunk, 8)});
  v2.push_back({"data/d.pak", random_bytes(kChunk, 9)});
  Manifest m2 = publish("2.0", v2);

  OtherFileSystemDir other(game());
  if (other.path().empty()) GTEST_SKIP() << "needs /dev/shm on another file system than " << game();
  const fs::path elsewhere = other.path() / "data";
  fs::copy(game() / "data", elsewhere, fs::copy_options::recursive);
  fs::remove_all(game() / "data");
  fs::create_directory_symlink(elsewhere, game() / "data");

  Status result = update(m2);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  expect_installed(v2, m2);
  EXPECT_TRUE(fs::is_symlink(game() / "data"));
  EXPECT_TRUE(fs::exists(elsewhere / "new/c.pak"));
  struct stat st {};
  ASSERT_EQ(::stat((elsewhere / "tool").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  for (const auto& entry : fs::recursive_directory_iterator(elsewhere)) {
    EXPECT_FALSE(entry.path().string().ends_with(".wren-copy")) << entry.path();
  }
#endif
}

// Releases that turn files into folders and folders into files: what the installed release left
// in the way is cleared (files it lists, empty folders), anything else stops the update with its
// path and is never deleted.
TEST_F(ApplyTest, ReleasesThatRestructureFolders) {
  struct Case {
    const char* name;
    std::vector<ReleaseFile> v1;
    std::vector<std::pair<std::string, std::string>> player;  // files the player added
    std::vector<std::string> player_folders;                  // empty folders the player added
    std::vector<ReleaseFile> v2;
    std::string error;  // empty: the update succeeds
  };
  const std::vector<Case> cases = {
      {"file to folder",
       {{"data", "old data"}, {"keep", "k"}},
       {},
       {},
       {{"data/x", "new x"}, {"keep", "k"}},
       ""},
      {"folder to file",
       {{"data/a", "a"}, {"data/b/c", "c"}, {"keep", "k"}},
       {},
       {"data/b/empty"},
       {{"data", "now a file"}, {"keep", "k"}},
       ""},
      {"nested file to folder", {{"a/b/c", "c"}}, {}, {}, {{"a/b/c/d/e", "e"}, {"a/b/f", "f"}}, ""},
      {"nested folder to file",
       {{"a/b/c/d", "d"}, {"a/b/e", "e"}, {"a/x", "x"}},
       {},
       {},
       {{"a/b", "b"}, {"a/x", "x2"}},
       ""},
      {"blocking folder holding an unknown save",
       {{"data/a", "a"}},
       {{"data/saves/slot1.sav", "player save"}},
       {},
       {{"data", "now a file"}},
       R"(cannot place "data": the folder there holds "data/saves/slot1.sav", which is not a )"
       "file of the installed game; move it out of the game folder and try again"},
      {"blocking file the installed game does not list",
       {{"keep", "k"}},
       {{"data", "player notes"}},
       {},
       {{"data/x", "x"}, {"keep", "k"}},
       R"(cannot place "data/x": "data" is in the way and is not a file of the installed game; )"
       "move it out of the game folder and try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    ASSERT_TRUE(update(publish("1", c.v1)).has_value());
    for (const auto& [path, content] : c.player) write_file(game() / path, content);
    for (const auto& folder : c.player_folders) fs::create_directories(game() / folder);
    Manifest m2 = publish("2", c.v2);

    Status result = update(m2);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      expect_installed(c.v2, m2);
      for (const auto& file : c.v1) {
        if (!find_file(m2, file.path)) {
          EXPECT_FALSE(fs::is_regular_file(game() / file.path)) << file.path;
        }
      }
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.error);
      for (const auto& [path, content] : c.player) EXPECT_EQ(read_file(game() / path), content);
      EXPECT_TRUE(fs::exists(marker_path(game())));
      EXPECT_EQ(read_installed(game())->version, "1");
      // Once the player has moved their files away, the update goes through.
      for (const auto& [path, content] : c.player) fs::remove(game() / path);
      ASSERT_TRUE(update(m2).has_value());
      expect_installed(c.v2, m2);
    }
  }
}

// A failed run of another release can leave anything in the staging folder: files where this
// release needs folders, folders where it needs files, links that lead out of the game folder.
TEST_F(ApplyTest, StagingLeftoversOfTheWrongKindAreRemoved) {
  if (!can_make_symlinks()) GTEST_SKIP() << "this system does not let the tests make symbolic links";
  const TempDir outside;
  write_file(outside / "victim", "not the game's");
  const fs::path staging = staging_dir(game());
  write_file(staging / "data", "a file where a folder belongs");
  write_file(staging / "bin/game/leftover", "a folder where a file belongs");
  fs::create_directories(staging / "docs");
  fs::create_symlink(outside / "victim", staging / "readme.txt");
  fs::create_directory_symlink(outside.path(), staging / "docs/manual");
  write_file(marker_path(game()), "");

  const std::vector<ReleaseFile> files = {{"bin/game", random_bytes(kChunk + 5, 40), true},
                                          {"data/a.pak", random_bytes(3 * kChunk, 41)},
                                          {"readme.txt", "Wren Sagas\n"},
                                          {"docs/manual/page1", "turn left"}};
  Manifest m = publish("1.0", files);
  Status result = update(m);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  expect_installed(files, m);
  EXPECT_EQ(read_file(outside / "victim"), "not the game's");
  EXPECT_FALSE(fs::exists(outside / "page1"));
}

// The engine's own folders are real folders inside the game folder: a link there is removed, not
// followed, so nothing the engine writes lands elsewhere.
TEST_F(ApplyTest, LinkedEngineFoldersAreReplacedByRealOnes) {
  if (!can_make_symlinks()) GTEST_SKIP() << "this system does not let the tests make symbolic links";
  for (const fs::path rel : {".wren", ".wren/staging"}) {
    SCOPED_TRACE(rel.string());
    fs::remove_all(game());
    const TempDir outside;
    fs::create_directories((game() / rel).parent_path());
    fs::create_directory_symlink(outside.path(), game() / rel);

    const auto files = first_release();
    Manifest m = publish("1.0", files);
    ASSERT_TRUE(update(m).has_value());
    expect_installed(files, m);
    EXPECT_FALSE(fs::is_symlink(engine_dir(game())));
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
}

// One update of a game folder at a time, and a crashed updater never keeps the folder locked.
TEST_F(ApplyTest, SecondConcurrentUpdateIsRefusedAndAKilledHolderFreesTheLock) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only (a forked process holds the lock); platform_win32_test checks the "
                  "Windows lock";
#else
  const auto files = first_release();
  Manifest m = publish("1.0", files);
  fs::create_directories(engine_dir(game()));

  // Another process holds the lock, as a running update does, until it is killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string lock = lock_path(game()).string();
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  Status refused = update(m);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "another update of this game folder is already running");
  EXPECT_FALSE(fs::exists(game() / "bin/game"));
  EXPECT_FALSE(fs::exists(marker_path(game())));

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(update(m).has_value());
  expect_installed(files, m);
#endif
}

// A game folder the update cannot write in fails before anything is fetched, naming the folder.
TEST_F(ApplyTest, GameFolderThatCannotBeWrittenInIsNamed) {
  Manifest m = publish("1.0", first_release());
  write_file(game(), "a file where the game folder should be");
  server_.clear_log();
  Status refused = update(m);
  ASSERT_FALSE(refused.has_value());
  const std::u8string folder = game().u8string();
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "preparing the game folder " + std::string(folder.begin(), folder.end()) + ": "))
      << refused.error().to_string();
  EXPECT_EQ(chunk_requests(), 0);
  EXPECT_EQ(read_file(game()), "a file where the game folder should be");
}

TEST_F(ApplyTest, ObsoleteFileThatCannotBeRemovedDoesNotFailTheUpdate) {
  auto v1 = first_release();
  ASSERT_TRUE(update(publish("1.0", v1)).has_value());
  // readme.txt turns into a non-empty folder, which a file removal cannot delete.
  fs::remove(game() / "readme.txt");
  write_file(game() / "readme.txt/keep", "x");
  auto v2 = v1;
  v2.erase(v2.begin() + 3);
  Manifest m2 = publish("2.0", v2);
  ASSERT_TRUE(update(m2).has_value());
  expect_installed(v2, m2);
  EXPECT_TRUE(fs::exists(game() / "readme.txt/keep"));
}

// A release that moves a folder's files elsewhere leaves no empty folders behind: every folder that
// removing the old files emptied goes, up to the game folder. A folder that still holds a file the
// game does not list, and a link the player made to a folder elsewhere, stay as they are.
TEST_F(ApplyTest, FoldersThatObsoleteFilesLeaveEmptyAreRemovedAndNoOthers) {
  auto v1 = first_release();
  for (const char* path : {"textures/set03/group0/a.tex", "textures/set03/group1/b.tex",
                           "textures/set03/group1/deep/c.tex", "textures/kept/d.tex",
                           "linked/e.tex"}) {
    v1.push_back({path, random_bytes(300, 40 + v1.size())});
  }
  TempDir elsewhere;
#ifndef _WIN32
  // "linked" is the player's link to a folder on another disk, holding the release's file.
  fs::create_directories(game());
  fs::create_directory_symlink(elsewhere.path(), game() / "linked");
#endif
  {
    auto installed = update(publish("1.0", v1));
    ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
  }
  write_file(game() / "textures/kept/player.cfg", "mine");
  // Release 2 keeps only the files of the first release.
  auto v2 = first_release();
  Manifest m2 = publish("2.0", v2);
  Status updated = update(m2);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  expect_installed(v2, m2);
  EXPECT_FALSE(fs::exists(game() / "textures/set03"));
  EXPECT_EQ(read_file(game() / "textures/kept/player.cfg"), "mine");
  EXPECT_FALSE(fs::exists(game() / "textures/kept/d.tex"));
#ifndef _WIN32
  EXPECT_TRUE(fs::is_symlink(game() / "linked"));
  EXPECT_TRUE(fs::is_directory(elsewhere.path()));
  EXPECT_FALSE(fs::exists(elsewhere.path() / "e.tex"));
#else
  EXPECT_FALSE(fs::exists(game() / "linked"));
#endif
  EXPECT_TRUE(fs::is_directory(engine_dir(game())));
}

// Damage of the same size is found only by the repair's hashing. What the plan counts is what the
// repair then fetches (a damaged file gives only the chunks it still holds, and a chunk it no
// longer holds comes from another installed file that does), and the files end byte-identical.
TEST_F(ApplyTest, RepairFetchesWhatItsPlanCountsAndRestoresDamageThatANormalCheckMisses) {
  auto files = first_release();
  // A copy of a.pak: every chunk of a.pak has a second place on disk.
  files.push_back({"data/copy.pak", files[1].content});
  struct Case {
    const char* name;
    std::string path;
    std::function<void(std::string&)> damage;
    std::size_t chunks_fetched;
  };
  const std::vector<Case> cases = {
      {"one byte of b.pak", "data/b.pak", [](std::string& b) { b[kChunk + 1] ^= 0x01; }, 1},
      {"all of b.pak", "data/b.pak", [](std::string& b) { b = random_bytes(b.size(), 77); }, 3},
      // a.pak comes first in the record; its damaged chunk lies intact in copy.pak.
      {"one byte of a.pak", "data/a.pak", [](std::string& b) { b[1] ^= 0x01; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path game_dir = dir / "game";
    const Patcher p(game_dir, server_.url(), {&clock_});
    Manifest m = publish("1.0", files);
    ASSERT_TRUE(wrenpatch::update(p, WRENPATCH_PLATFORM_NAME, false, {}).has_value());
    std::string bytes = read_file(game_dir / c.path);
    c.damage(bytes);
    write_file(game_dir / c.path, bytes);

    EXPECT_TRUE(survey(p, m, false, {}).empty());
    const Plan plan = survey(p, m, true, {});
    ASSERT_EQ(plan.rebuild.size(), 1u);
    EXPECT_EQ(m.files[plan.rebuild[0]].path, c.path);
    EXPECT_EQ(plan.damaged, (std::vector<std::string>{c.path}));

    server_.clear_log();
    reports_.clear();
    ASSERT_TRUE(wrenpatch::update(p, WRENPATCH_PLATFORM_NAME, true, reports_.fn()).has_value());
    std::map<std::string, std::uint32_t> packed;
    for (const auto& entry : m.files) {
      for (const auto& chunk : entry.chunks) packed[chunk_path(chunk.hash)] = chunk.packed;
    }
    std::uint64_t fetched = 0;
    for (const auto& r : requests_under(server_, "/chunks/")) fetched += packed.at(r.path);
    EXPECT_EQ(chunk_requests(), static_cast<int>(c.chunks_fetched));
    EXPECT_EQ(plan.download_total, fetched);
    EXPECT_EQ(reports_.max_done(Phase::downloading), fetched);
    for (const auto& r : reports_.of(Phase::downloading)) EXPECT_EQ(r.total, fetched);
    for (const auto& file : files) {
      EXPECT_EQ(read_file(game_dir / file.path), file.content) << file.path;
    }
  }
}

// A game file that lost its executable bit is found by the normal check and by the repair, and is
// made executable again in place: nothing is fetched, the contents are not rewritten, and the other
// permission bits stay, with execute added wherever reading is allowed.
TEST_F(ApplyTest, LostExecutableBitIsRestoredInPlaceWithoutDownloading) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no executable bits";
#else
  const auto files = first_release();
  struct Case {
    bool repair;
    ::mode_t lost;      // the mode the file is left with
    ::mode_t restored;  // the mode expected after the update
  };
  for (const Case& c : {Case{false, 0644, 0755}, Case{true, 0644, 0755}, Case{true, 0600, 0700},
                        Case{false, 0640, 0750}}) {
    SCOPED_TRACE(::testing::Message() << "repair " << c.repair << ", mode " << std::oct << c.lost);
    TempDir dir;
    const fs::path game_dir = dir / "game";
    const fs::path exe = game_dir / "bin/game";
    const Patcher p(game_dir, server_.url(), {&clock_});
    Manifest m = publish("1.0", files);
    ASSERT_TRUE(wrenpatch::update(p, WRENPATCH_PLATFORM_NAME, false, {}).has_value());
    ASSERT_EQ(::chmod(exe.c_str(), c.lost), 0);
    const auto stamp = fs::last_write_time(exe);

    const Plan plan = survey(p, m, c.repair, {});
    EXPECT_EQ(plan.make_executable, (std::vector<std::size_t>{0}));
    EXPECT_TRUE(plan.rebuild.empty());
    EXPECT_EQ(plan.download_total, 0u);

    server_.clear_log();
    ASSERT_TRUE(wrenpatch::update(p, WRENPATCH_PLATFORM_NAME, c.repair, {}).has_value());
    EXPECT_EQ(chunk_requests(), 0);
    EXPECT_TRUE(requests_under(server_, "/packs/").empty());
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.restored);
    EXPECT_EQ(fs::last_write_time(exe), stamp);
    EXPECT_EQ(read_file(exe), files[0].content);
    EXPECT_TRUE(survey(p, m, true, {}).empty());
  }
#endif
}

TEST_F(ApplyTest, VerificationFailureLeavesGameFilesUntouched) {
  auto files = first_release();
  Manifest m = publish("1.0", files);
  ASSERT_TRUE(update(m).has_value());
  auto v2 = files;
  v2[2].content = random_bytes(kChunk, 9);
  Manifest m2 = publish("2.0", v2);
  m2.files[2].hash = std::string(64, '0');  // the chunks arrive right, the file hash is wrong
  serve_manifest(server_, m2);
  Status result = update(m2);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "data/b.pak came out wrong after the update");
  EXPECT_EQ(read_file(game() / "data/b.pak"), files[2].content);
  EXPECT_TRUE(fs::exists(marker_path(game())));
  // The record still names the installed release, and the new one's draft is gone.
  EXPECT_EQ(read_installed(game())->version, "1.0");
  EXPECT_FALSE(fs::exists(engine_dir(game()) / "installed.json.new"));
}

}  // namespace
}  // namespace wrenpatch::testing

#ifndef _WIN32
namespace wrenpatch::testing {
namespace {

// Runs `wrenpatch update` as a child process and kills it with SIGKILL at chosen moments.
class CrashTest : public ::testing::Test {
 protected:
  enum class KillAt { time, downloading, verifying, after_verifying };

  struct Child {
    pid_t pid = -1;
    FILE* progress = nullptr;  // the child's standard error: one JSON report a line
  };

  Child start() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDERR_FILENO);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      std::string game_arg = game_.string();
      std::string url = server_.url();
      ::execl(WRENPATCH_CLI, WRENPATCH_CLI, "update", "--game", game_arg.c_str(), "--url",
              url.c_str(), "--progress", "json", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    return {pid, ::fdopen(fds[0], "r")};
  }

  // Waits for the chosen moment (or the child's end), kills, and returns whether it was killed.
  bool run_and_kill(KillAt at, int param) {
    Child child = start();
    std::thread timer;
    if (at == KillAt::time) {
      timer = std::thread([pid = child.pid, param] {
        std::this_thread::sleep_for(std::chrono::milliseconds(param));
        ::kill(pid, SIGKILL);
      });
    }
    char line[512];
    int downloading = 0;
    std::string other_output;  // anything but progress reports, shown if the child fails
    while (std::fgets(line, sizeof line, child.progress)) {
      std::string_view text(line);
      bool is_download = text.find("\"downloading\"") != std::string_view::npos;
      bool is_verify = text.find("\"verifying\"") != std::string_view::npos;
      if (!text.starts_with("{\"phase\"")) other_output += text;
      if (at == KillAt::downloading && is_download && ++downloading >= param) {
        ::kill(child.pid, SIGKILL);
        break;
      }
      if (at == KillAt::verifying && is_verify) {
        ::kill(child.pid, SIGKILL);
        break;
      }
      if (at == KillAt::after_verifying && is_verify) {
        // The last report of the verification is the one whose done reaches the total.
        auto done = text.find("\"done\":");
        auto total = text.find("\"total\":");
        if (done != std::string_view::npos && total != std::string_view::npos &&
            std::stoull(std::string(text.substr(done + 7))) ==
                std::stoull(std::string(text.substr(total + 8)))) {
          std::this_thread::sleep_for(std::chrono::microseconds(param));
          ::kill(child.pid, SIGKILL);
          break;
        }
      }
    }
    if (timer.joinable()) timer.join();
    std::fclose(child.progress);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << other_output;
    }
    return killed;
  }

  // Chunks whose bytes are in place at every target (staged or already moved), after a kill.
  void note_written_chunks() {
    auto counts = request_counts();
    for (const auto& entry : manifest_.files) {
      fs::path staged = staging_dir(game_) / entry.path;
      fs::path final_path = game_ / entry.path;
      bool moved = fs::exists(final_path) && fs::file_size(final_path) == entry.size &&
                   blake3_hex(read_file(final_path)) == entry.hash;
      std::string staged_bytes;
      if (!moved && fs::exists(staged)) staged_bytes = read_file(staged);
      std::uint64_t offset = 0;
      for (const auto& chunk : entry.chunks) {
        bool in_place =
            moved ||
            (staged_bytes.size() >= offset + chunk.size &&
             blake3_hex(std::string_view(staged_bytes).substr(offset, chunk.size)) == chunk.hash);
        if (in_place && !written_.contains(chunk.hash)) written_[chunk.hash] = counts[chunk.hash];
        offset += chunk.size;
      }
    }
  }

  std::map<std::string, int> request_counts() const {
    std::map<std::string, int> counts;
    for (const auto& r : server_.requests()) {
      if (r.path.starts_with("/chunks/")) counts[r.path.substr(r.path.rfind('/') + 1)]++;
    }
    return counts;
  }

  TempDir dir_;
  fs::path game_ = dir_.path() / "game";
  TestServer server_;
  Manifest manifest_;
  std::map<std::string, int> written_;  // chunk hash -> its request count when first seen written
};

// Manifests that declare sizes meant to exhaust memory: `wrenpatch update` must end on its own, with
// success or a clear error, and its peak resident memory must stay under 256 MiB.
//
// What is measured is memory in use, not address space: how much a process reserves grows with the
// number of processors (a pool worker per processor, each with its stack and the C library's heap
// reservations), while what it touches should not. The child runs with MALLOC_PERTURB_, which makes
// the C library fill every block it hands out, so an allocation counts in the peak even when the
// update never writes to it (a buffer sized by a hostile manifest). An address-space limit stays as
// a backstop only, so that a broken build fails with an allocation error instead of filling the
// machine's memory; it allows for each processor's worker.
TEST(HostileSizes, UpdateEndsCleanlyUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers add their own memory to every allocation: the peak is not the update's";
#else
  constexpr long kPeakLimitKiB = 256 << 10;
  const rlimit backstop = [] {
    const auto processors = static_cast<rlim_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_CONF)));
    const rlim_t bytes = (rlim_t{4} << 30) + processors * (rlim_t{32} << 20);
    return rlimit{bytes, bytes};
  }();
  const std::string zero_hash = blake3_hex(std::string(32, '\0'));
  const std::string zero_object = zstd_compress(std::string(32, '\0'));
  // One path near the system's length limit, cut into 100,000 chunks: each chunk's place must not
  // cost a copy of the path.
  std::string deep;
  for (int i = 0; i < 14; ++i) deep += std::string(240, static_cast<char>('a' + i)) + "/";
  deep += "f";
  FileEntry many{deep, 100'000 * 32ull, blake3_hex(std::string(100'000 * 32, '\0')), false,
                 std::vector<Chunk>(100'000, Chunk{zero_hash, 32,
                                                   static_cast<std::uint32_t>(zero_object.size())})};
  // Six files of one 1 GiB chunk each: the size is refused before anything is allocated for it.
  Manifest huge{"2", "linux", "f0", {}, {}};
  for (int i = 0; i < 6; ++i) {
    huge.files.push_back({"f" + std::to_string(i),
                          1ull << 30,
                          std::string(64, 'a'),
                          false,
                          {{std::string(64, static_cast<char>('a' + i)), 1u << 30, 100}}});
  }
  struct Case {
    const char* name;
    Manifest manifest;
    int status;
    std::string message;  // part of standard error
  };
  const std::vector<Case> cases = {
      {"one deep path in 100,000 chunks", Manifest{"1", "linux", deep, {many}, {}}, 0, ""},
      {"six 1 GiB chunks", huge, 1, "chunk of 1073741824 bytes, more than the limit of 67108864"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestServer server;
    serve_manifest(server, c.manifest);
    server.put(chunk_path(zero_hash), zero_object);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const std::string game = (dir / "game").string();
    const std::string url = server.url();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setrlimit(RLIMIT_AS, &backstop);
      ::setenv("MALLOC_PERTURB_", "165", 1);
      ::dup2(err[1], STDERR_FILENO);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::execl(WRENPATCH_CLI, WRENPATCH_CLI, "update", "--game", game.c_str(), "--url", url.c_str(),
              "--progress", "none", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    const std::string output = read_to_end(err[0]);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << output;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    // ru_maxrss is in KiB on Linux.
    EXPECT_LT(usage.ru_maxrss, kPeakLimitKiB) << "peak resident memory in KiB\n" << output;
    if (c.status == 0) {
      EXPECT_EQ(fs::file_size(fs::path(game) / deep), 100'000 * 32u);
    }
  }
#endif
}

TEST_F(CrashTest, KilledAtRandomMomentsTheUpdateStillEndsByteIdenticalWithoutRefetching) {
  std::vector<ReleaseFile> files;
  for (int i = 0; i < 24; ++i) {
    std::size_t size = (i % 5 == 0) ? 0 : 20'000 + static_cast<std::size_t>(i) * 9'000;
    files.push_back({"pack" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".bin",
                     random_bytes(size, 100 + static_cast<std::uint64_t>(i)), i == 1});
  }
  manifest_ = make_release("1.0", files, 2048, &server_);
  serve_manifest(server_, manifest_);
  // A slow server, so that kills land in every stage.
  server_.set_handler([](const httplib::Request& req, httplib::Response&) {
    if (req.path.starts_with("/chunks/")) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return false;
  });

  std::mt19937 rng(20261213);
  std::map<KillAt, int> kills;
  const std::vector<std::pair<KillAt, int>> plan = [&] {
    // The first run is killed at its first download report, which every fresh install makes.
    std::vector<std::pair<KillAt, int>> p{{KillAt::downloading, 1}};
    for (int i = 0; i < 6; ++i) p.push_back({KillAt::time, 20 + static_cast<int>(rng() % 250)});
    for (int i = 0; i < 10; ++i)
      p.push_back({KillAt::downloading, 1 + static_cast<int>(rng() % 40)});
    for (int i = 0; i < 4; ++i) p.push_back({KillAt::verifying, 0});
    for (int i = 0; i < 6; ++i)
      p.push_back({KillAt::after_verifying, static_cast<int>(rng() % 400)});
    return p;
  }();
  for (auto [at, param] : plan) {
    if (run_and_kill(at, param)) ++kills[at];
    note_written_chunks();
  }
  // How many of the other kills land depends on the machine's speed (a run that outpaces its
  // kill must have succeeded, which run_and_kill checks); the first always does.
  EXPECT_GE(kills[KillAt::downloading], 1);

  ASSERT_FALSE(run_and_kill(KillAt::downloading, 1 << 30));
  for (const auto& file : files) EXPECT_EQ(read_file(game_ / file.path), file.content) << file.path;
  EXPECT_EQ(read_installed(game_), manifest_);
  EXPECT_FALSE(fs::exists(marker_path(game_)));
  EXPECT_FALSE(fs::exists(staging_dir(game_)));

  auto counts = request_counts();
  for (const auto& [hash, seen] : written_) {
    EXPECT_EQ(counts[hash], seen) << "chunk " << hash
                                  << " was downloaded again after it was written";
  }
}

}  // namespace
}  // namespace wrenpatch::testing
#else
namespace wrenpatch::testing {
namespace {

TEST(HostileSizes, UpdateEndsCleanlyUnderAMemoryLimit) {
  GTEST_SKIP() << "POSIX only: runs the tool under an address-space limit (setrlimit)";
}

TEST(CrashTest, KilledAtRandomMomentsTheUpdateStillEndsByteIdenticalWithoutRefetching) {
  GTEST_SKIP() << "POSIX only: kills the tool with SIGKILL at chosen moments (fork and exec)";
}

}  // namespace
}  // namespace wrenpatch::testing
#endif
