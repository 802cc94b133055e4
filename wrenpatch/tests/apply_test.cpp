// End-to-end tests of applying an update: survey + apply against the loopback server, on real
// files, including interrupted runs and a process killed at random moments.
#include "wrenpatch/apply.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "release.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "wrenpatch/survey.hpp"

namespace wrenpatch::testing {
namespace {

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
  EXPECT_EQ(reports_.max_done(Phase::verifying), total_size(m, plan.rebuild));
  EXPECT_EQ(reports_.of(Phase::verifying).size(), files.size());

  struct stat st {};
  ASSERT_EQ(::stat((game() / "bin/game").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  ASSERT_EQ(::stat((game() / "data/a.pak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IXUSR, 0u);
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
  ASSERT_TRUE(update(m2).has_value());

  expect_installed(v2, m2);
  EXPECT_FALSE(fs::exists(game() / "data/b.pak"));
  EXPECT_EQ(read_file(untracked), "player save");
  // Only a.pak's changed chunk and c.pak's last chunk are new.
  EXPECT_EQ(chunk_requests(), 2);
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
  std::atomic<bool> block{true};
  server_.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != chunk_path(missing) || !block.load()) return false;
    // Slow enough that the other workers fetch every other chunk meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
  ASSERT_TRUE(update(m).has_value());
  expect_installed(files, m);
  std::multiset<std::string> fetched;
  for (const auto& r : server_.requests()) {
    if (r.path.starts_with("/chunks/")) fetched.insert(r.path);
  }
  EXPECT_EQ(fetched, (std::multiset<std::string>{chunk_path(missing),
                                                 chunk_path(game_entry.chunks.back().hash)}));
}

TEST_F(ApplyTest, UnreplaceablePathFailsWithGameStillOpenAndNextRunFinishes) {
  auto v1 = first_release();
  ASSERT_TRUE(update(publish("1.0", v1)).has_value());
  auto v2 = v1;
  for (auto& f : v2) f.content += "v2";
  Manifest m2 = publish("2.0", v2);
  // A folder standing at data/b.pak's place cannot be replaced by a file.
  fs::remove(game() / "data/b.pak");
  write_file(game() / "data/b.pak/blocker", "x");

  Status result = update(m2);
  ASSERT_FALSE(result.has_value());
  ASSERT_GE(result.error().chain().size(), 2u);
  EXPECT_EQ(result.error().outermost(), "replacing data/b.pak (is the game still open?)");
  EXPECT_EQ(read_file(game() / "bin/game"), v2[0].content);    // before it: moved
  EXPECT_EQ(read_file(game() / "data/a.pak"), v2[1].content);  // before it: moved
  EXPECT_EQ(read_file(game() / "readme.txt"), v1[3].content);  // after it: untouched
  EXPECT_TRUE(fs::exists(marker_path(game())));
  EXPECT_EQ(read_installed(game())->version, "1.0");

  fs::remove_all(game() / "data/b.pak");
  server_.clear_log();
  ASSERT_TRUE(update(m2).has_value());
  expect_installed(v2, m2);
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

TEST_F(ApplyTest, RepairRestoresDamageThatANormalCheckMisses) {
  auto files = first_release();
  Manifest m = publish("1.0", files);
  ASSERT_TRUE(update(m).has_value());
  std::string damaged = files[1].content;
  damaged[kChunk + 1] ^= 0x01;
  write_file(game() / "data/a.pak", damaged);

  EXPECT_TRUE(survey(patcher(), m, false, {}).empty());
  server_.clear_log();
  Plan plan = survey(patcher(), m, true, {});
  ASSERT_EQ(plan.rebuild, (std::vector<std::size_t>{1}));
  ASSERT_TRUE(apply(patcher(), m, plan, {}).has_value());
  expect_installed(files, m);
  EXPECT_EQ(chunk_requests(), 1);  // the other chunks come from the damaged file itself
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
}

}  // namespace
}  // namespace wrenpatch::testing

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
  int kills = 0;
  const std::vector<std::pair<KillAt, int>> plan = [&] {
    std::vector<std::pair<KillAt, int>> p;
    for (int i = 0; i < 6; ++i) p.push_back({KillAt::time, 20 + static_cast<int>(rng() % 250)});
    for (int i = 0; i < 10; ++i)
      p.push_back({KillAt::downloading, 1 + static_cast<int>(rng() % 40)});
    for (int i = 0; i < 4; ++i) p.push_back({KillAt::verifying, 0});
    for (int i = 0; i < 6; ++i)
      p.push_back({KillAt::after_verifying, static_cast<int>(rng() % 400)});
    return p;
  }();
  for (auto [at, param] : plan) {
    if (run_and_kill(at, param)) ++kills;
    note_written_chunks();
  }
  EXPECT_GE(kills, 20);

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
