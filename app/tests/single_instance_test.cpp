// The single-instance claim without a window: handing over to the running launcher, one claim per
// canonical data folder, and other users who squat the name or knock on it.
#include "gtk/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = InstanceClaim::Outcome;

constexpr const char* kIdentifier = "com.wrensagas.launcher-test";

// A temporary folder, removed at the end.
struct TempFolder {
  TempFolder() {
    char pattern[] = "/tmp/wren-instance-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path); }
  fs::path path;
};

// Sets or clears XDG_RUNTIME_DIR for one test.
class RuntimeDir {
 public:
  explicit RuntimeDir(std::optional<fs::path> dir) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    if (dir) {
      ::setenv("XDG_RUNTIME_DIR", dir->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  ~RuntimeDir() {
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

void close_claim(InstanceClaim& c) {
  if (c.listen_fd >= 0) ::close(c.listen_fd);
  if (c.lock_fd >= 0) ::close(c.lock_fd);
  c.listen_fd = c.lock_fd = -1;
}

// The squatter helper as user nobody, on the name this test's launcher would use.
class Squatter {
 public:
  Squatter(const std::string& mode, const fs::path& data_dir) {
    const std::string uid = std::to_string(::getuid());
    const std::string folder = data_dir.string();
    const char* argv[] = {INSTANCE_SQUATTER, mode.c_str(), kIdentifier,
                          folder.c_str(),    uid.c_str(),  nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int e = ::posix_spawn(&pid_, INSTANCE_SQUATTER, &actions, nullptr,
                                const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (e != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    if (mode == "activate") {
      int status = 0;
      finished_ =
          ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      pid_ = -1;
    } else {
      char line[16] = {};
      std::size_t got = 0;
      while (got < sizeof line - 1) {
        const ssize_t n = ::read(out[0], line + got, sizeof line - 1 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (line[got - 1] == '\n') break;
      }
      ready_ = std::string(line, got) == "ready\n";
    }
    ::close(out[0]);
  }
  ~Squatter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  bool ready() const { return ready_; }
  bool finished() const { return finished_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  bool finished_ = false;
};

TEST(SingleInstance, ASecondClaimHandsOverToTheFirstWhateverTheFolderIsCalled) {
  TempFolder runtime;
  ASSERT_EQ(::chmod(runtime.path.c_str(), 0700), 0);
  TempFolder data;
  const fs::path folder = data.path / "share" / "launcher";
  fs::create_directories(folder);
  fs::create_symlink(data.path / "share", data.path / "link");
  // Other spellings of one folder: repeated and trailing separators, `..`, a symbolic link.
  const std::string other_spellings[] = {
      data.path.string() + "//share///launcher/",
      (data.path / "share" / "launcher" / ".." / "launcher").string(),
      (data.path / "link" / "launcher").string(),
  };
  for (const bool private_runtime : {false, true}) {
    SCOPED_TRACE(private_runtime ? "in the runtime folder" : "abstract name");
    RuntimeDir env(private_runtime ? std::optional(runtime.path) : std::nullopt);
    InstanceClaim first = claim_single_instance(kIdentifier, folder);
    ASSERT_EQ(first.outcome, Outcome::claimed) << first.reason;
    EXPECT_EQ(first.lock_fd >= 0, private_runtime);
    for (const std::string& spelling : other_spellings) {
      SCOPED_TRACE(spelling);
      InstanceClaim second = claim_single_instance(kIdentifier, spelling);
      EXPECT_EQ(second.outcome, Outcome::other_instance) << second.reason;
      EXPECT_TRUE(take_activation(first.listen_fd));
    }
    // Another data folder is another instance.
    InstanceClaim other = claim_single_instance(kIdentifier, data.path / "elsewhere");
    EXPECT_EQ(other.outcome, Outcome::claimed) << other.reason;
    close_claim(other);
    close_claim(first);
    // The claim is free again once its owner is gone, also when a socket file was left behind.
    InstanceClaim again = claim_single_instance(kIdentifier, folder);
    EXPECT_EQ(again.outcome, Outcome::claimed) << again.reason;
    close_claim(again);
  }
}

TEST(SingleInstance, ARuntimeFolderOthersMayEnterIsNotUsed) {
  TempFolder runtime;
  ASSERT_EQ(::chmod(runtime.path.c_str(), 0777), 0);
  TempFolder data;
  RuntimeDir env(runtime.path);
  InstanceClaim claim = claim_single_instance(kIdentifier, data.path);
  ASSERT_EQ(claim.outcome, Outcome::claimed) << claim.reason;
  EXPECT_EQ(claim.lock_fd, -1) << "the abstract name, not a file in a shared folder";
  EXPECT_TRUE(fs::is_empty(runtime.path));
  close_claim(claim);
}

class OtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  }
};

// Another user holds the abstract name first. The claim neither blocks, nor hands over to that
// user's socket, nor fails: it gives `unconfirmed`, after its patience at most. (The bound on the
// time is one against a hang, far above the patience: a connect that blocks on the full queue
// would wait for ever.)
TEST_F(OtherUser, AnotherUsersSocketNeitherBlocksNorKeepsTheLauncherOut) {
  TempFolder data;
  RuntimeDir env(std::nullopt);
  for (const char* mode : {"listen", "full", "bound"}) {
    SCOPED_TRACE(mode);
    Squatter squatter(mode, data.path);
    ASSERT_TRUE(squatter.ready());
    const auto started = std::chrono::steady_clock::now();
    InstanceClaim claim = claim_single_instance(kIdentifier, data.path, {.patience = 500ms});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(claim.outcome, Outcome::unconfirmed);
    EXPECT_FALSE(claim.reason.empty());
    EXPECT_LT(took, 60s);
    close_claim(claim);
  }
}

// With a private runtime folder, another user's socket on the abstract name does not matter.
TEST_F(OtherUser, ThePrivateRuntimeFolderIsOutOfOtherUsersReach) {
  TempFolder runtime;
  ASSERT_EQ(::chmod(runtime.path.c_str(), 0700), 0);
  TempFolder data;
  RuntimeDir env(runtime.path);
  Squatter squatter("listen", data.path);
  ASSERT_TRUE(squatter.ready());
  InstanceClaim claim = claim_single_instance(kIdentifier, data.path);
  EXPECT_EQ(claim.outcome, Outcome::claimed) << claim.reason;
  close_claim(claim);
}

// Only a process of the same user may bring the window to the front.
TEST_F(OtherUser, AnActivationFromAnotherUserIsIgnored) {
  TempFolder data;
  RuntimeDir env(std::nullopt);
  InstanceClaim claim = claim_single_instance(kIdentifier, data.path);
  ASSERT_EQ(claim.outcome, Outcome::claimed) << claim.reason;
  Squatter knock("activate", data.path);
  ASSERT_TRUE(knock.finished());
  EXPECT_FALSE(take_activation(claim.listen_fd));
  EXPECT_EQ(claim_single_instance(kIdentifier, data.path).outcome, Outcome::other_instance);
  EXPECT_TRUE(take_activation(claim.listen_fd));
  close_claim(claim);
}

}  // namespace
}  // namespace shell
