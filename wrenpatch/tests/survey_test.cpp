// The update check and the file survey, against real files in temporary folders and a loopback
// content server.
#include "wrenpatch/survey.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "digest.hpp"
#include "raw_server.hpp"
#include "survey_internal.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "wrenpatch/apply.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/patcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wrenpatch::Chunk;
using wrenpatch::FileEntry;
using wrenpatch::Manifest;
using wrenpatch::Patcher;
using wrenpatch::PatcherOptions;
using wrenpatch::Phase;
using wrenpatch::Plan;
using wrenpatch::Progress;
using wrenpatch::testing::blake3_hex;
using wrenpatch::testing::FakeClock;
using wrenpatch::testing::random_bytes;
using wrenpatch::testing::read_file;
using wrenpatch::testing::TempDir;
using wrenpatch::testing::TestServer;
using wrenpatch::testing::write_file;

// Sum of `packed` over the distinct chunk hashes of the `rebuild` files not held by `local`, a
// later occurrence of a hash giving its size: the figure the survey's `download_total` must agree
// with, counted the plain way.
std::uint64_t download_total(const Manifest& manifest, const std::vector<std::size_t>& rebuild,
                             const wrenpatch::LocalChunkIndex& local) {
  std::unordered_map<std::string_view, std::uint32_t> needed;
  for (std::size_t i : rebuild) {
    for (const Chunk& chunk : manifest.files[i].chunks) {
      if (!local.empty() && local.contains(chunk.hash)) continue;
      needed.insert_or_assign(chunk.hash, chunk.packed);
    }
  }
  std::uint64_t total = 0;
  for (const auto& [hash, packed] : needed) total += packed;
  return total;
}

// Whether the survey takes one entry of the new manifest as current on disk.
bool file_is_current(const fs::path& game_dir, const FileEntry& entry,
                     const wrenpatch::PathIndex* record, bool full_check) {
  return wrenpatch::detail::check_file(game_dir, entry, record, full_check).current;
}

using Files = std::vector<std::pair<std::string, std::string>>;  // path, content
using Indices = std::vector<std::size_t>;
using Paths = std::vector<std::string>;

// Hand-made releases cut every file into chunks of 4 bytes unless told otherwise; a chunk's packed
// size is its size plus 100, so download totals cannot be confused with unpacked sizes.
constexpr std::uint32_t kPackedExtra = 100;

FileEntry make_entry(const std::string& path, std::string_view content, std::size_t chunk_size) {
  FileEntry entry{path, content.size(), blake3_hex(content), false, {}};
  for (std::size_t offset = 0; offset < content.size(); offset += chunk_size) {
    const std::string_view piece = content.substr(offset, chunk_size);
    const auto size = static_cast<std::uint32_t>(piece.size());
    entry.chunks.push_back(Chunk{blake3_hex(piece), size, size + kPackedExtra});
  }
  return entry;
}

Manifest make_release(std::string version, const Files& files, std::size_t chunk_size = 4) {
  Manifest manifest{std::move(version), "linux", files.empty() ? "" : files.front().first, {}, {}};
  for (const auto& [path, content] : files) {
    manifest.files.push_back(make_entry(path, content, chunk_size));
  }
  return manifest;
}

std::uint64_t sum_sizes(const Manifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& entry : manifest.files) total += entry.size;
  return total;
}

// Collects progress reports from any number of threads.
class Reports {
 public:
  wrenpatch::ProgressFn fn() {
    return [this](const Progress& report) {
      std::lock_guard lock(mutex_);
      list_.push_back(report);
    };
  }
  std::vector<Progress> list() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Progress> list_;
};

// The reports of one full check: one "checking" report per manifest file, all against the sum of
// the file sizes, with the counter ending at that sum.
void expect_full_check_reports(const std::vector<Progress>& reports, const Manifest& manifest) {
  const std::uint64_t total = sum_sizes(manifest);
  ASSERT_EQ(reports.size(), manifest.files.size());
  std::uint64_t max_done = 0;
  for (const auto& report : reports) {
    EXPECT_EQ(report.phase, Phase::checking);
    EXPECT_EQ(report.total, total);
    EXPECT_LE(report.done, total);
    max_done = std::max(max_done, report.done);
  }
  EXPECT_EQ(max_done, total);
}

class SurveyTest : public ::testing::Test {
 protected:
  fs::path game() const { return dir_.path(); }
  Patcher patcher() const { return Patcher(game(), "http://127.0.0.1:9"); }

  void put_files(const Files& files) const {
    for (const auto& [path, content] : files) write_file(game() / path, content);
  }
  // Files on disk plus the installed record.
  void install(const Manifest& record, const Files& files) const {
    put_files(files);
    ASSERT_TRUE(wrenpatch::write_installed(game(), record));
  }
  Plan survey(const Manifest& manifest, bool repair, Reports* reports = nullptr) const {
    return wrenpatch::survey(patcher(), manifest, repair,
                             reports ? reports->fn() : wrenpatch::ProgressFn{});
  }

 private:
  TempDir dir_;
};

// 0123456789 -> "0123" "4567" "89"; abcd appears three times, in two files; the empty file has no
// chunks. Distinct chunks: 0123 4567 89 abcd xyz QRST.
const Files kRelease1 = {{"game.bin", "0123456789"},
                         {"data/a.pak", "abcdabcdxyz"},
                         {"data/b.pak", "abcdQRST"},
                         {"empty.txt", ""}};
constexpr std::uint64_t kRelease1Download = 6 * kPackedExtra + 4 + 4 + 2 + 4 + 3 + 4;

TEST_F(SurveyTest, FirstInstallChecksEverythingAndCountsEachChunkOnce) {
  const Manifest release = make_release("1", kRelease1);
  Reports reports;
  const Plan plan = survey(release, false, &reports);
  EXPECT_EQ(plan.rebuild, (Indices{0, 1, 2, 3}));
  EXPECT_TRUE(plan.obsolete.empty());
  EXPECT_EQ(plan.download_total, kRelease1Download);
  expect_full_check_reports(reports.list(), release);
}

TEST_F(SurveyTest, IntactFilesWithoutRecordNeedNothing) {
  // Enough files for both workers, and one that spans several hash buffers.
  Files files = {{"big.bin", random_bytes((3 << 20) + 7, 1)}};
  for (int i = 0; i < 300; ++i) {
    files.emplace_back("many/f" + std::to_string(i), random_bytes(static_cast<std::size_t>(i), i));
  }
  const Manifest release = make_release("1", files, 1 << 16);
  put_files(files);
  Reports reports;
  const Plan plan = survey(release, false, &reports);
  EXPECT_EQ(plan, Plan{});
  expect_full_check_reports(reports.list(), release);
}

TEST_F(SurveyTest, NormalStartTrustsTheRecordAndRepairHashes) {
  // On disk: a intact, b damaged without a change of size, c of the wrong size, d missing, e
  // already holding the new content while the record still lists its old hash.
  const Files old_files = {
      {"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}, {"d", "delta"}, {"e", "echo-1"}};
  const Files new_files = {
      {"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}, {"d", "delta"}, {"e", "echo-2"}};
  install(make_release("1", old_files), {});
  put_files({{"a", "alpha"}, {"b", "BRAVO"}, {"c", "charlie!"}, {"e", "echo-2"}});
  const Manifest release = make_release("2", new_files);

  Reports quiet;
  const Plan normal = survey(release, false, &quiet);
  EXPECT_EQ(normal.rebuild, (Indices{2, 3, 4}));
  EXPECT_TRUE(normal.obsolete.empty());
  EXPECT_TRUE(quiet.list().empty());

  Reports reports;
  const Plan repair = survey(release, true, &reports);
  EXPECT_EQ(repair.rebuild, (Indices{1, 2, 3}));
  expect_full_check_reports(reports.list(), release);
  // b keeps its recorded size but holds neither of its chunks any more: "brav" and "o" are
  // fetched. c needs "char" and "lie"; d needs "delt", its "a" lying at the end of a. e holds the
  // new content, not what the record lists.
  EXPECT_EQ(repair.damaged, (std::vector<std::string>{"b", "e"}));
  EXPECT_TRUE(normal.damaged.empty());
  EXPECT_EQ(repair.download_total,
            3 * (4 + kPackedExtra) + (3 + kPackedExtra) + (1 + kPackedExtra));
}

TEST_F(SurveyTest, MarkerOfAnyKindForcesFullCheck) {
  const Files files = {{"a", "alpha"}, {"b", "bravo"}};
  const Manifest release = make_release("1", files);
  const fs::path marker = wrenpatch::marker_path(game());
  const std::vector<std::pair<const char*, void (*)(const fs::path&)>> kinds = {
      {"file", [](const fs::path& p) { write_file(p, ""); }},
      {"directory", [](const fs::path& p) { fs::create_directories(p); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
  };
  install(release, files);
  put_files({{"b", "BRAVO"}});
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    if (std::string_view(name) == "dangling link" && !wrenpatch::testing::can_make_symlinks()) {
      std::cout << "case \"dangling link\" skipped: this system does not let the tests make "
                   "symbolic links\n";
      continue;
    }
    make(marker);
    Reports reports;
    const Plan plan = survey(release, false, &reports);
    EXPECT_EQ(plan.rebuild, (Indices{1}));
    expect_full_check_reports(reports.list(), release);
    fs::remove(marker);
  }
  EXPECT_TRUE(survey(release, false).rebuild.empty());
}

TEST_F(SurveyTest, ObsoleteInRecordOrderAndUnknownFilesIgnored) {
  const Files old_files = {{"z.txt", "zz"}, {"keep", "kk"}, {"a.txt", "aa"}, {"m/old", "oo"}};
  install(make_release("1", old_files), old_files);
  put_files({{"unknown.txt", "never looked at"}, {".wren/staging/leftover", "x"}});
  const Manifest release = make_release("2", {{"keep", "kk"}, {"new", "nnnn"}});

  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair);
    Reports reports;
    const Plan plan = survey(release, repair, &reports);
    EXPECT_EQ(plan.rebuild, (Indices{1}));
    EXPECT_EQ(plan.obsolete, (Paths{"z.txt", "a.txt", "m/old"}));
    if (repair) expect_full_check_reports(reports.list(), release);
  }
}

TEST_F(SurveyTest, ChunksOnDiskAreNotCountedAndRepeatsCountOnce) {
  // The record's "a" holds BBBB (damaged elsewhere, right size); "w" holds DDDD and "u" holds FFFF,
  // both with the wrong size on disk; "v" holds FFFF too, with the right size. The new file needs
  // BBBB, CCCC twice, DDDD and FFFF.
  const Manifest record =
      make_release("1", {{"a", "AAAABBBB"}, {"w", "DDDD"}, {"u", "FFFF"}, {"v", "GGGGFFFF"}});
  install(record, {{"a", "AAAxBBBB"}, {"w", "DDDDD"}, {"u", "FFF"}, {"v", "GGGGFFFF"}});
  const Manifest release =
      make_release("2", {{"a", "AAAABBBB"}, {"n", "BBBBCCCCCCCCDDDDFFFF"}, {"v", "GGGGFFFF"}});
  const Plan plan = survey(release, false);
  EXPECT_EQ(plan.rebuild, (Indices{1}));
  EXPECT_EQ(plan.obsolete, (Paths{"w", "u"}));
  EXPECT_EQ(plan.download_total, 2 * (4 + kPackedExtra));
  // The same figure as the local chunk index that an update builds gives.
  EXPECT_EQ(plan.download_total,
            download_total(
                release, plan.rebuild,
                wrenpatch::build_local_chunk_index(game(), wrenpatch::read_installed(game()))));
}

TEST(FileIsCurrent, Rules) {
  const std::string kNew = "new content";
  const std::string kOld = "old content";  // same size
  struct Case {
    const char* name;
    std::optional<std::string> disk;  // nothing: no file
    std::uint64_t size;               // the new entry's size
    const char* record_path;          // null: no record
    std::string record_hash;
    bool full;
    bool current;
  };
  const std::string hash_new = blake3_hex(kNew);
  const std::string hash_old = blake3_hex(kOld);
  const std::vector<Case> cases = {
      {"missing, full check", std::nullopt, 11, nullptr, "", true, false},
      {"missing, record agrees", std::nullopt, 11, "f", hash_new, false, false},
      {"intact, full check", kNew, 11, nullptr, "", true, true},
      {"damaged, full check", kOld, 11, "f", hash_new, true, false},
      {"damaged, record agrees", kOld, 11, "f", hash_new, false, true},
      {"new content, recorded hash differs", kNew, 11, "f", hash_old, false, false},
      {"size differs, hash matches, full check", kNew, 12, nullptr, "", true, false},
      {"size differs, record agrees", kNew, 12, "f", hash_new, false, false},
      {"record lacks the path", kNew, 11, "g", hash_new, false, false},
      {"no record, no full check", kNew, 11, nullptr, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.disk) write_file(dir / "f", *c.disk);
    const FileEntry entry{"f", c.size, hash_new, false, {}};
    std::optional<Manifest> record;
    if (c.record_path)
      record = Manifest{"1", "linux", "f", {{c.record_path, 11, c.record_hash, false, {}}}, {}};
    std::optional<wrenpatch::PathIndex> index;
    if (record) index.emplace(*record);
    EXPECT_EQ(file_is_current(dir.path(), entry, index ? &*index : nullptr, c.full),
              c.current);
  }
}

TEST(HashFile, MatchesBlake3AcrossBufferBoundaries) {
  TempDir dir;
  for (std::size_t size : {0uz, 1uz, 1uz << 20, (1uz << 20) + 1, (3uz << 20) + 7}) {
    SCOPED_TRACE(size);
    const std::string bytes = random_bytes(size, size);
    write_file(dir / "f", bytes);
    auto digest = wrenpatch::detail::hash_file(dir / "f");
    ASSERT_TRUE(digest) << digest.error().to_string();
    EXPECT_EQ(*digest, blake3_hex(bytes));
  }
  write_file(dir / "empty", "");
  EXPECT_EQ(wrenpatch::detail::hash_file(dir / "empty"),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(HashFile, ReportsTheSystemError) {
  TempDir dir;
  auto missing = wrenpatch::detail::hash_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(wrenpatch::testing::says_missing_file(missing.error().to_string()))
      << missing.error().to_string();
  auto folder = wrenpatch::detail::hash_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(wrenpatch::testing::says_is_folder(folder.error().to_string()))
      << folder.error().to_string();
}

TEST(LocalChunkIndex, FirstPlaceInRecordOrderAmongFilesOfTheRightSize) {
  TempDir dir;
  const Manifest record = make_release(
      "1", {{"a", "AAAABBBBCC"}, {"b", "XXXXAAAA"}, {"c", "YYYYBBBBZZ"}, {"d", "DDDD"}});
  write_file(dir / "a", "AAAABBBBCC");
  write_file(dir / "b", "XXXXAAAA!");   // wrong size: skipped
  write_file(dir / "c", "yyyyBBBBZZ");  // damaged content is not looked at
  // d is missing: skipped

  const auto index = wrenpatch::build_local_chunk_index(dir.path(), record);
  const auto a = wrenpatch::game_path(dir.path(), "a");
  const auto c = wrenpatch::game_path(dir.path(), "c");
  const std::vector<std::tuple<std::string, fs::path, std::uint64_t, std::uint32_t>> expected = {
      {"AAAA", a, 0, 4}, {"BBBB", a, 4, 4}, {"CC", a, 8, 2}, {"YYYY", c, 0, 4}, {"ZZ", c, 8, 2}};
  EXPECT_EQ(index.chunks.size(), expected.size());
  // Each file's path is held once.
  EXPECT_EQ(index.files, (std::vector<fs::path>{a, c}));
  for (const auto& [bytes, path, offset, size] : expected) {
    SCOPED_TRACE(bytes);
    const auto* place = index.find(blake3_hex(bytes));
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(index.path_of(*place), path);
    EXPECT_EQ(place->offset, offset);
    EXPECT_EQ(place->size, size);
  }
  EXPECT_TRUE(wrenpatch::build_local_chunk_index(dir.path(), std::nullopt).empty());
}

TEST(DownloadTotal, LaterOccurrenceOfAHashReplacesItsPackedSize) {
  const std::string h1(64, '1'), h2(64, '2');
  const Manifest manifest{
      "1",
      "linux",
      "f0",
      {{"f0", 8, "", false, {{h1, 4, 10}, {h2, 4, 5}}}, {"f1", 4, "", false, {{h1, 4, 20}}}}, {}};
  wrenpatch::LocalChunkIndex local;
  EXPECT_EQ(download_total(manifest, {0, 1}, local), 25u);
  EXPECT_EQ(download_total(manifest, {0}, local), 15u);
  EXPECT_EQ(download_total(manifest, {}, local), 0u);
  local.files.push_back("/x");
  local.chunks.emplace(h2, wrenpatch::LocalChunk{0, 4, 0});
  EXPECT_EQ(download_total(manifest, {0, 1}, local), 20u);
}

// A content server publishing one hand-made release for the platform "linux".
class CheckTest : public SurveyTest {
 protected:
  static void SetUpTestSuite() { wrenpatch::global_http_init(); }

  std::string url() const { return server_.url() + "/linux/latest.json"; }
  void publish(const Manifest& release) {
    server_.put("/linux/latest.json", wrenpatch::serialize_manifest(release));
  }
  Patcher online_patcher(PatcherOptions options = {}) const {
    if (!options.clock) options.clock = &clock_;
    return Patcher(game(), server_.url(), options);
  }
  wrenpatch::CheckStatus check() const {
    return wrenpatch::check(online_patcher(), "linux", wrenpatch::ProgressFn{});
  }

  TestServer server_;
  FakeClock clock_;
};

TEST_F(CheckTest, FirstStartAndRecordLostAnswerNothingInstalled) {
  const Manifest release = make_release("1", kRelease1);
  publish(release);
  EXPECT_EQ(check(), (wrenpatch::CheckStatus{std::nullopt, true, true, false, "", "1"}));

  put_files(kRelease1);
  Reports reports;
  EXPECT_EQ(wrenpatch::check(online_patcher(), "linux", reports.fn()),
            (wrenpatch::CheckStatus{std::nullopt, true, false, false, "", "1"}));
  expect_full_check_reports(reports.list(), release);
}

// An interrupted update left its marker, and every file happens to be intact. Only an update
// finishes the interrupted one and removes the marker, so the check asks for one, without reading
// a single file; offline it cannot. The update then clears the marker and the next check is quiet.
TEST_F(CheckTest, InterruptedUpdateNeedsAnUpdateWithoutHashingAnyFile) {
  const Manifest release = make_release("1", kRelease1);
  install(release, kRelease1);
  publish(release);
  const fs::path marker = wrenpatch::marker_path(game());
  write_file(marker, "");

  Reports reports;
  EXPECT_EQ(wrenpatch::check(online_patcher(), "linux", reports.fn()),
            (wrenpatch::CheckStatus{"1", true, true, false, "", "1"}));
  EXPECT_TRUE(reports.list().empty());
  const Patcher offline(game(), "http://127.0.0.1:" +
                                    std::to_string(wrenpatch::testing::closed_port()));
  EXPECT_EQ(wrenpatch::check(offline, "linux", reports.fn()),
            (wrenpatch::CheckStatus{"1", false, false, false,
                                    "fetching " + offline.base_url() +
                                        "/linux/latest.json: connection failed"}));
  EXPECT_TRUE(reports.list().empty());

  auto updated = wrenpatch::update(online_patcher(), "linux", false, {});
  ASSERT_TRUE(updated.has_value()) << updated.error().error.to_string();
  EXPECT_EQ(*updated, "1");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(check(), (wrenpatch::CheckStatus{"1", true, false, false, "", "1"}));
}

// A stop request ends a full check at the files in hand; the files not checked count as not
// current, so a plan made under the request never passes a file it has not seen.
TEST_F(SurveyTest, StopRequestEndsTheHashingEarly) {
  Files files;
  for (int i = 0; i < 40; ++i) files.push_back({"f" + std::to_string(i), random_bytes(5000, i)});
  const Manifest release = make_release("1", files, 1024);
  put_files(files);
  std::stop_source stop;
  std::atomic<int> reports{0};
  const Plan plan = wrenpatch::survey(Patcher(game(), "http://127.0.0.1:9",
                                              PatcherOptions{.stop = stop.get_token()}),
                                      release, true, [&](const Progress&) {
                                        ++reports;
                                        stop.request_stop();
                                      });
  EXPECT_LT(reports.load(), 20);
  EXPECT_EQ(plan.rebuild.size() + static_cast<std::size_t>(reports.load()), files.size());
}

TEST_F(CheckTest, VersionOnlyChangeNeedsNoUpdate) {
  install(make_release("1", kRelease1), kRelease1);
  Manifest release = make_release("2", kRelease1);
  release.launch = "data/a.pak";
  release.platform = "other";
  publish(release);
  EXPECT_EQ(check(), (wrenpatch::CheckStatus{"1", true, false, false, "", "2"}));
}

TEST_F(CheckTest, RemovedFileAloneNeedsAnUpdate) {
  install(make_release("1", kRelease1), kRelease1);
  Files fewer = kRelease1;
  fewer.pop_back();
  const Manifest release = make_release("2", fewer);
  publish(release);
  EXPECT_EQ(check(), (wrenpatch::CheckStatus{"1", true, true, false, "", "2"}));
  EXPECT_TRUE(survey(release, false).rebuild.empty());
}

TEST_F(CheckTest, UnreachableServerKeepsTheInstalledVersion) {
  install(make_release("1", kRelease1), kRelease1);
  std::string dead_url;
  {
    TestServer gone;
    dead_url = gone.url();
  }
  const Patcher patcher(game(), dead_url, PatcherOptions{.clock = &clock_});
  EXPECT_EQ(wrenpatch::check(patcher, "linux", wrenpatch::ProgressFn{}),
            (wrenpatch::CheckStatus{"1", false, false, /*server_error=*/false,
                                    "fetching " + dead_url + "/linux/latest.json: connection failed"}));
  auto fetched = wrenpatch::fetch_manifest(patcher, "linux");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().chain(),
            (Paths{"fetching " + dead_url + "/linux/latest.json", "connection failed"}));
}

// A server that answers wrongly is told apart from one that cannot be reached: the player's
// connection works, the server has a problem. The installed version stays on offer either way.
TEST_F(CheckTest, ServerThatAnswersWronglyIsAServerError) {
  install(make_release("1", kRelease1), kRelease1);
  server_.set_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/status500/latest.json") {
      res.status = 500;
      res.set_content("internal error", "text/plain");
    } else if (req.path == "/html/latest.json") {
      res.set_content("<html>maintenance</html>", "text/html");
    } else if (req.path == "/empty/latest.json") {
      res.set_content("{}", "application/json");
    } else if (req.path == "/huge/latest.json") {
      // More than any client reads: the server answered, wrongly.
      res.set_content(std::string((64 << 20) + 1, ' '), "application/json");
    } else {
      return false;  // 404
    }
    return true;
  });
  for (const char* platform : {"status500", "html", "empty", "huge", "missing"}) {
    auto status = wrenpatch::check(online_patcher(), platform, wrenpatch::ProgressFn{});
    // "fetching …" for an answer that is no manifest at all, "parsing …" for one that is wrong.
    EXPECT_NE(status.problem.find(server_.url() + "/" + platform + "/latest.json"),
              std::string::npos)
        << status.problem;
    status.problem.clear();
    EXPECT_EQ(status, (wrenpatch::CheckStatus{"1", false, false, true})) << platform;
  }
}

// With a content key, a manifest the key does not vouch for is a server problem, told with its
// reason; the installed version stays on offer. The signature is the minisign tool's own.
TEST_F(CheckTest, ARefusedReleaseIsAServerProblemWithItsReason) {
#ifdef _WIN32
  GTEST_SKIP() << "signs with the minisign tool";
#else
  install(make_release("1", kRelease1), kRelease1);
  const std::string text = wrenpatch::serialize_manifest(make_release("2", kRelease1));
  const TempDir key_dir;
  const fs::path keys = key_dir.path();
  write_file(keys / "latest.json", text);
  // Signs latest.json with the trusted comment `fields` (tab-separated), into `out` when given.
  const auto sign = [&](const std::string& fields, const std::string& out = {}) {
    return "minisign -S -s " + (keys / "k.key").string() + " -m " +
           (keys / "latest.json").string() + " -t '" + fields + "'" +
           (out.empty() ? "" : " -x " + (keys / out).string());
  };
  const std::string names = "\tproduct:com.wrensagas.launcher\tchannel:live";
  const auto run = [](const std::string& command) {
    return wrenpatch::testing::system_exit_status(
        std::system((command + " >/dev/null 2>&1").c_str()));
  };
  ASSERT_EQ(
      run("minisign -G -W -p " + (keys / "k.pub").string() + " -s " + (keys / "k.key").string()),
      0);
  ASSERT_EQ(run(sign("platform:linux\tversion:2\ttime:1000" + names)), 0);
  // The Base64 form of the public-key file, as the launcher takes its keys.
  ASSERT_EQ(run("base64 -w0 " + (keys / "k.pub").string() + " | tee " + (keys / "k.b64").string()),
            0);
  const std::string pubkey = read_file(keys / "k.b64");
  ASSERT_FALSE(pubkey.empty());
  server_.put("/linux/latest.json", text);
  server_.put("/linux/latest.json.minisig", read_file(keys / "latest.json.minisig"));
  const auto signed_check = [&] {
    return wrenpatch::check(online_patcher(PatcherOptions{.content_pubkey = pubkey}), "linux",
                            wrenpatch::ProgressFn{});
  };
  EXPECT_EQ(signed_check(), (wrenpatch::CheckStatus{"1", true, false, false, "", "2"}))
      << signed_check().problem;

  // A store published before signatures were named by their manifest: the one beside it serves,
  // and while it belongs to the release before (a publish under way, a cache), the new release is
  // not published yet: a server problem that passes, fetched once, with no pause.
  const std::string changed = text + " ";
  const std::string named = "/linux/releases/" + wrenpatch::detail::blake3_hex(changed) + ".minisig";
  server_.put("/linux/latest.json", changed);
  server_.clear_log();
  const wrenpatch::CheckStatus unpublished{
      "1", false, false, true,
      "refusing the release " + url() + ": it is not published yet: its signature " +
          server_.url() + named + " is not there yet"};
  const auto sleeps_before = clock_.sleeps().size();
  EXPECT_EQ(signed_check(), unpublished) << signed_check().problem;
  EXPECT_EQ(server_.count("/linux/latest.json"), 1);
  EXPECT_EQ(clock_.sleeps().size(), sleeps_before);
  // The signature named by the manifest's digest is the release's own: one that does not match
  // the bytes it is named by is a release changed after it was signed.
  server_.put(named, read_file(keys / "latest.json.minisig"));
  EXPECT_EQ(signed_check(),
            (wrenpatch::CheckStatus{"1", false, false, true,
                                    "refusing the release " + url() +
                                        ": it was changed after it was signed: the signature does "
                                        "not match the downloaded file"}))
      << signed_check().problem;

  // The installed release (a rollback to 1) was signed later than this one: the build that was
  // rolled back from coming back.
  server_.put("/linux/latest.json", text);
  ASSERT_EQ(run(sign("platform:linux\tversion:1\ttime:1000" + names + "\trollback:1", "kept")), 0);
  write_file(game() / ".wren/release.minisig", read_file(keys / "kept"));
  ASSERT_EQ(run(sign("platform:linux\tversion:2\ttime:999" + names, "older.minisig")), 0);
  server_.put("/linux/latest.json.minisig", read_file(keys / "older.minisig"));
  // The same bytes signed again: the copy kept by the checks above would answer with the
  // signature that vouched for them then.
  fs::remove(game() / ".wren/fetched.meta");
  const wrenpatch::CheckStatus older = signed_check();
  EXPECT_TRUE(older.server_error);
  EXPECT_TRUE(older.problem.starts_with("refusing the release " + url() +
                                        ": it is older than the installed release: version 2 was "
                                        "published 1970-01-01 00:16:39 UTC, the installed version "
                                        "1 was published 1970-01-01 00:16:40 UTC"))
      << older.problem;
  // Without a key nothing of this is looked at.
  EXPECT_EQ(check(), (wrenpatch::CheckStatus{"1", true, false, false, "", "2"}));
#endif
}

TEST_F(CheckTest, FetchErrorsCarryTheirContext) {
  server_.set_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/linux/latest.json") return false;  // 404
    if (req.path == "/broken/latest.json") {
      res.set_content("{\"version\":", "application/json");
    } else if (req.path == "/huge/latest.json") {
      // Streamed without a length: 65 MiB of white space, the limit being 64 MiB.
      res.set_chunked_content_provider("application/json",
                                       [](std::size_t, httplib::DataSink& sink) {
                                         const std::string piece(1 << 20, ' ');
                                         for (int i = 0; i < 65; ++i) {
                                           if (!sink.write(piece.data(), piece.size()))
                                             return false;
                                         }
                                         sink.done();
                                         return true;
                                       });
    } else if (req.path == "/gzip/latest.json") {
      res.set_header("Content-Encoding", "gzip");
      res.set_content("this is not gzip", "application/json");
    }
    return true;
  });
  const Patcher patcher = online_patcher();

  auto missing = wrenpatch::fetch_manifest(patcher, "linux");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "fetching " + url() + ": http status: 404");

  auto broken = wrenpatch::fetch_manifest(patcher, "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().outermost(), "parsing " + server_.url() + "/broken/latest.json");
  EXPECT_GE(broken.error().chain().size(), 2u);

  // An answer larger than any manifest is the server's wrong answer, under its address.
  auto huge = wrenpatch::fetch_manifest(patcher, "huge");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_string(), "fetching " + server_.url() +
                                          "/huge/latest.json: the response body is larger than "
                                          "request limit: 67108864");
  EXPECT_EQ(huge.error().kind(), wrenpatch::Error::Kind::bad_answer);
  // Other failures while reading the body pass on without context.

  auto gzip = wrenpatch::fetch_manifest(patcher, "gzip");
  ASSERT_FALSE(gzip);
  EXPECT_TRUE(gzip.error().outermost().starts_with("gzip decompression failed: "))
      << gzip.error().to_string();
}

TEST_F(CheckTest, StalledBodyPassesOnWithoutContext) {
  // The server thread may still be in the provider when the test body ends.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // After the first byte the client's time passes in steps longer than the stall window, one each
  // time it has looked at the clock, until the test ends: the first look after the client has taken
  // the byte sees the window passed, however long the machine takes to get there.
  auto clock = std::make_shared<FakeClock>();
  server_.set_handler([release, clock](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/json", [release, clock](std::size_t, httplib::DataSink& sink) {
          sink.write("{", 1);
          while (!*release) {
            clock->advance(200ms);
            clock->wait_for_look(100ms);
          }
          return false;
        });
    return true;
  });
  auto stalled = wrenpatch::fetch_manifest(
      online_patcher(PatcherOptions{.clock = clock.get(), .stall_timeout = 100ms}), "linux");
  *release = true;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().chain(), (Paths{"body data reading stalled"}));
}

TEST_F(CheckTest, BodyThatEndsEarlyPassesOnWithoutContext) {
  wrenpatch::testing::RawServer raw([](wrenpatch::testing::RawConnection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"version\":");
  });
  const Patcher patcher(game(), raw.url());
  auto cut = wrenpatch::fetch_manifest(patcher, "linux");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().chain().size(), 1u) << cut.error().to_string();
  EXPECT_TRUE(cut.error().outermost().starts_with("io: ")) << cut.error().to_string();
}

TEST_F(CheckTest, ManifestRequestCarriesTheClockSeconds) {
  publish(make_release("1", {{"a", "x"}}));
  using std::chrono::system_clock;
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {system_clock::time_point(1'700'000'000s), "t=1700000000"},
      {system_clock::time_point(1'700'000'000s + 999ms), "t=1700000000"},
      {system_clock::time_point(-5s), "t=0"},
  };
  for (const auto& [now, query] : cases) {
    SCOPED_TRACE(query);
    server_.clear_log();
    const FakeClock clock(now);
    auto fetched =
        wrenpatch::fetch_manifest(online_patcher(PatcherOptions{.clock = &clock}), "linux");
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(fetched->version, "1");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/linux/latest.json");
    EXPECT_EQ(requests[0].query, query);
  }
}

}  // namespace
