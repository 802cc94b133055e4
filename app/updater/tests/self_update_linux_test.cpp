// The whole self-update on Linux, as a launcher process runs it: a verified update replaces the
// launcher's executable and the launcher restarts into the new one with the same arguments and
// only the standard descriptors; a failed update leaves the old executable byte-identical; a
// launcher this user cannot replace downloads nothing; started through the dynamic loader, the
// launcher replaces itself, not the loader.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "test_util.hpp"
#include "updater_fixtures.hpp"

namespace launcher::updater {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::MinisignKey;
using testing::TestCa;

class SelfUpdateLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cert, key_file] = ca.issue("loopback", "IP:127.0.0.1");
    server = std::make_unique<LoopbackServer>(cert, key_file);
    fs::create_directories(launcher.parent_path());
    fs::copy_file(FAKE_LAUNCHER_OLD, launcher);
    old_bytes = testing::slurp(launcher);
    new_bytes = testing::slurp(FAKE_LAUNCHER_NEW);
    server->put("/download/launcher", new_bytes);
  }

  void announce(const std::string& signature) {
    nlohmann::json doc = {
        {"version", "1.0.1"},
        {"platforms",
         {{"linux-x86_64-appimage",
           {{"url", server->url() + "/download/launcher"}, {"signature", signature}}}}}};
    server->put("/launcher/latest.json", doc.dump(), "application/json");
  }

  // Runs the launcher copy with two arguments (through `prefix`, a command that changes the user,
  // and `loader`, a program that loads it); returns its exit status.
  int run_launcher(const std::string& prefix = "", const std::string& loader = "") {
    std::string command = prefix + "env " + extra_env + " WREN_TEST_MARKER='" +
                          (dir / "marker").string() + "' WREN_TEST_ENDPOINT='" + server->url() +
                          "/launcher/latest.json'" + " WREN_TEST_PUBKEY='" + key.pubkey() +
                          "' WREN_TEST_CACERT='" + ca.ca_file().string() + "' " + loader + " '" +
                          launcher.string() + "' --first 'two words' 2>'" +
                          (dir / "stderr").string() + "'";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  wrenpatch::testing::TempDir dir;
  TestCa ca{dir / "ca"};
  MinisignKey key{dir / "key"};
  std::unique_ptr<LoopbackServer> server;
  const fs::path launcher = dir / "Wren Sagas" / "wren-sagas";
  std::string old_bytes;
  std::string new_bytes;
  std::string extra_env;  // more NAME='value' settings for the launcher
};

TEST_F(SelfUpdateLinux, ReplacesTheExecutableAndRestartsIntoTheNewOne) {
  announce(key.sign(new_bytes, true, "timestamp:1\tversion:1.0.1"));
  EXPECT_EQ(run_launcher(), 0) << testing::slurp(dir / "stderr");
  // The new launcher has the standard streams and nothing else of the old one's.
  EXPECT_EQ(testing::slurp(dir / "marker"),
            "old|--first|two words\nnew|--first|two words\nfds|0|1|2\n");
  EXPECT_TRUE(testing::slurp(launcher) == new_bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(launcher.parent_path()), {}), 1);
}

// A release whose program still calls itself the old version: the launcher replaces itself once,
// restarts into the same update, and this time remembers that it installed it: it goes on without
// downloading it again and says why on standard error.
TEST_F(SelfUpdateLinux, AnUpdateThatKeepsTheOldVersionIsInstalledOnce) {
  server->put("/download/launcher", old_bytes);
  announce(key.sign(old_bytes, true, "timestamp:1\tversion:1.0.1"));
  extra_env = "WREN_TEST_DATA_DIR='" + (dir / "data").string() + "' WREN_TEST_RUN_LIMIT=5";
  EXPECT_EQ(run_launcher(), 0) << testing::slurp(dir / "stderr");
  int downloads = 0;
  for (const auto& request : server->log()) downloads += request.path == "/download/launcher";
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(testing::slurp(dir / "marker"), "old|--first|two words\nold|--first|two words\n");
  const std::string line = testing::slurp(dir / "stderr");
  EXPECT_TRUE(
      line.starts_with("launcher update 1.0.1 was installed but this launcher still "
                       "reports 1.0.0; not trying it again until "))
      << line;
  EXPECT_TRUE(line.ends_with("Z\n") && std::count(line.begin(), line.end(), '\n') == 1) << line;
  EXPECT_TRUE(
      testing::slurp(dir / "data" / "launcher-update-attempt").starts_with("version 1.0.1\n"));
}

// AddressSanitizer keeps freed memory in quarantine and adds shadow memory, so a peak measured
// under it says nothing about how often the program holds the installer.
#if defined(__SANITIZE_ADDRESS__)
#define WREN_PEAK_MEMORY_MEANINGLESS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WREN_PEAK_MEMORY_MEANINGLESS 1
#endif
#endif

TEST_F(SelfUpdateLinux, HoldsTheInstallerOnceInMemory) {
#ifdef WREN_PEAK_MEMORY_MEANINGLESS
  GTEST_SKIP() << "peak memory under AddressSanitizer is not the program's own";
#endif
  // A new launcher of 96 MiB (the program, then padding that the loader never reads): from the
  // download to the replaced file it is held once, not copied between buffers.
  const std::string big = new_bytes + std::string(std::size_t{96} << 20, 'Z');
  server->put("/download/launcher", big);
  announce(key.sign(big));
  extra_env = "WREN_TEST_PEAK='" + (dir / "peak").string() + "'";
  EXPECT_EQ(run_launcher(), 0) << testing::slurp(dir / "stderr");
  EXPECT_TRUE(testing::slurp(launcher) == big);
  const std::uint64_t peak = std::stoull(testing::slurp(dir / "peak")) * 1024;
  EXPECT_LT(peak, big.size() + big.size() / 2) << "peak resident memory " << (peak >> 20) << " MiB";
}

TEST_F(SelfUpdateLinux, ThroughTheDynamicLoaderReplacesTheLauncherNotTheLoader) {
  // A copy of the loader, so that a wrong replacement harms nothing outside the test.
  fs::path system_loader;
  for (const char* candidate : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"}) {
    if (fs::exists(candidate)) system_loader = candidate;
  }
  if (system_loader.empty()) GTEST_SKIP() << "no known dynamic loader here";
  const fs::path loader = dir / "ld.so";
  fs::copy_file(system_loader, loader);
  const std::string loader_bytes = testing::slurp(loader);

  announce(key.sign(new_bytes));
  EXPECT_EQ(run_launcher("", "'" + loader.string() + "'"), 0) << testing::slurp(dir / "stderr");
  EXPECT_TRUE(testing::slurp(loader) == loader_bytes);
  EXPECT_TRUE(testing::slurp(launcher) == new_bytes);
  EXPECT_EQ(testing::slurp(dir / "marker"),
            "old|--first|two words\nnew|--first|two words\nfds|0|1|2\n");
}

TEST_F(SelfUpdateLinux, FailedVerificationLeavesTheOldLauncher) {
  announce(key.sign(old_bytes));
  EXPECT_EQ(run_launcher(), 3);
  EXPECT_EQ(testing::slurp(dir / "stderr"), "the signature does not match the downloaded file\n");
  EXPECT_EQ(testing::slurp(dir / "marker"), "old|--first|two words\n");
  EXPECT_TRUE(testing::slurp(launcher) == old_bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(launcher.parent_path()), {}), 1);
}

// The page goes on to the game: no failure, one line on standard error, nothing downloaded, the
// launcher as it was.
void expect_not_installed(const std::string& stderr_text, const fs::path& folder,
                          const std::string& why) {
  EXPECT_EQ(stderr_text,
            "launcher update 1.0.1 not installed: cannot write the new launcher into " +
                folder.string() + " (the folder must be writable to update the launcher): " + why +
                "; updates of this installation come from whoever installed it\n");
}

TEST_F(SelfUpdateLinux, UnwritableFolderAnswersNullWithoutDownloading) {
  // Root may write into any folder: run the launcher as an ordinary user then.
  std::string as_user;
  if (::geteuid() == 0) {
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    fs::permissions(dir.path(), fs::perms(0755));
    for (const char* name : {"marker", "stderr"}) {
      testing::spit(dir / name, "");
      fs::permissions(dir / name, fs::perms(0666));
    }
  }
  announce(key.sign(new_bytes));
  fs::permissions(launcher.parent_path(), fs::perms(0555));
  int status = run_launcher(as_user);
  fs::permissions(launcher.parent_path(), fs::perms(0755));
  EXPECT_EQ(status, 0);
  expect_not_installed(testing::slurp(dir / "stderr"), launcher.parent_path(), "Permission denied");
  int downloads = 0;
  for (const auto& request : server->log()) downloads += request.path == "/download/launcher";
  EXPECT_EQ(downloads, 0);
  EXPECT_EQ(testing::slurp(dir / "marker"), "old|--first|two words\n");
  EXPECT_TRUE(testing::slurp(launcher) == old_bytes);
}

TEST_F(SelfUpdateLinux, ReadOnlyMountAnswersNullWithoutDownloading) {
  // As a packaged single-file launcher runs: from a read-only mount, here a read-only bind mount
  // of the launcher's folder in a mount namespace of its own.
  if (std::system("unshare --user --map-root-user --mount true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no user and mount namespaces here";
  }
  const std::string folder = launcher.parent_path().string();
  const std::string read_only = "unshare --user --map-root-user --mount sh -c 'mount --bind \"" +
                                folder + "\" \"" + folder + "\" && mount -o remount,bind,ro \"" +
                                folder + "\" && exec \"$0\" \"$@\"' ";
  announce(key.sign(new_bytes));
  EXPECT_EQ(run_launcher(read_only), 0);
  expect_not_installed(testing::slurp(dir / "stderr"), launcher.parent_path(),
                       "Read-only file system");
  int downloads = 0;
  for (const auto& request : server->log()) downloads += request.path == "/download/launcher";
  EXPECT_EQ(downloads, 0);
  EXPECT_EQ(testing::slurp(dir / "marker"), "old|--first|two words\n");
  EXPECT_TRUE(testing::slurp(launcher) == old_bytes);
}

}  // namespace
}  // namespace launcher::updater
