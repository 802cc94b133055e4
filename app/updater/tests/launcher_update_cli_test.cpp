// `wrenpatch launcher-update` run as a program against an HTTPS endpoint on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "test_util.hpp"
#include "updater_fixtures.hpp"

namespace launcher::updater {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::MinisignKey;
using testing::TestCa;

// Result of one program run. A status of -1 means the run did not end with a normal exit, so it
// can't be mistaken for any exit code the tests expect.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets its own folder, certificate authority, key pair and HTTPS server. `dir` has to
// stay declared before `ca` and `key`, because members are built in declaration order and both
// take paths inside it.
class LauncherUpdateCli : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cert, key_file] = ca.issue("loopback", "IP:127.0.0.1");
    server = std::make_unique<LoopbackServer>(cert, key_file);
    endpoint = server->url() + "/launcher/latest.json";
  }

  // `args` is pasted unescaped into a shell command, so callers put single quotes round values
  // that need them. The two output streams go to separate files, which each run overwrites; they
  // are read back after the program has ended.
  Outcome wrenpatch(const std::string& args) {
    std::string command = std::string("'") + WRENPATCH_CLI + "' launcher-update " + args + " >'" +
                          (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
    int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code itself, hence the two macros.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::slurp(dir / "out"),
            testing::slurp(dir / "err")};
  }

  // The options a successful check needs. A test that varies the key or leaves out the CA builds
  // its own option string instead.
  std::string common() {
    return "--endpoint '" + endpoint + "' --pubkey " + key.pubkey() + " --cacert '" +
           ca.ca_file().string() + "'";
  }

  // Publishes a release whose signature is really made over `installer`, so a refusal in a test
  // has to come from something else. `comment` becomes the signature's trusted comment. The
  // version carries a leading v on purpose: the program is expected to print 1.2.0. Calling it
  // again replaces the earlier installer and document.
  void announce(const std::string& platform, const std::string& installer,
                const std::string& comment = "") {
    server->put("/files/installer", installer);
    nlohmann::json doc = {{"version", "v1.2.0"},
                          {"platforms",
                           {{platform,
                             {{"url", server->url() + "/files/installer"},
                              {"signature", key.sign(installer, true, comment)}}}}}};
    server->put("/launcher/latest.json", doc.dump());
  }

  wrenpatch::testing::TempDir dir;
  TestCa ca{dir / "ca"};
  MinisignKey key{dir / "key"};
  std::unique_ptr<LoopbackServer> server;
  std::string endpoint;
};

TEST_F(LauncherUpdateCli, UsageErrors) {
  // Here --pubkey is absent. Bad usage exits with 2, while a check or download that fails exits
  // with 1.
  EXPECT_EQ(wrenpatch("--endpoint https://h/x").status, 2);
  auto bad_version = wrenpatch(common() + " --current 1.0");
  EXPECT_EQ(bad_version.status, 2);
  EXPECT_TRUE(bad_version.err.starts_with(
      "wrenpatch launcher-update: --current must be a semantic version such as 1.0.0"))
      << bad_version.err;
  EXPECT_EQ(wrenpatch(common() + " --bogus").status, 2);
  EXPECT_EQ(wrenpatch("--help").status, 0);
}

// A key that could verify nothing is refused whether or not anything would be downloaded, before
// the endpoint is asked.
TEST_F(LauncherUpdateCli, RefusesAMalformedKeyBeforeAskingTheEndpoint) {
  // With a 204 answer, a run that skipped the key check would print "no update" and exit with 0,
  // so the error expected below can only come from the key.
  server->status("/launcher/latest.json", 204);
  const std::string endpoint_and_ca =
      "--endpoint '" + endpoint + "' --cacert '" + ca.ca_file().string() + "'";
  // The second entry is well-formed Base64 without the two lines a key file has. The third loses 8
  // characters, two whole Base64 groups, so it still decodes but its key line is cut short.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"not-base64!", "error: invalid public key"},
      {"aGVsbG8=", "error: invalid public key: expected a comment line and a key line"},
      {key.pubkey().substr(0, key.pubkey().size() - 8), "error: invalid public key"},
  };
  for (const auto& [pubkey, text] : keys) {
    SCOPED_TRACE(pubkey);
    auto run = wrenpatch(endpoint_and_ca + " --pubkey '" + pubkey + "'");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(run.err.starts_with(text)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // This has to come before the next run, which does send a request and would fill the log.
  EXPECT_TRUE(server->log().empty());
  EXPECT_EQ(wrenpatch(common()).out, "no update\n");  // the pair's own key is fine
}

TEST_F(LauncherUpdateCli, ReportsNoUpdateAnUpdateAndEveryCheckFailure) {
  server->status("/launcher/latest.json", 204);
  auto none = wrenpatch(common());
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no update\n");

  announce("linux-x86_64",
           "\x7F"
           "ELF new");
  auto found = wrenpatch(common() + " --target linux --arch x86_64 --bundle appimage");
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, R"({"version":"1.2.0","url":")" + server->url() + "/files/installer\"}\n");
  EXPECT_EQ(wrenpatch(common() + " --current 1.2.0").out, "no update\n");

  // The launcher would stay quiet here; the studio's tool says what is wrong.
  server->status("/launcher/latest.json", 500);
  auto failed = wrenpatch(common());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "error: checking for a launcher update at " + endpoint +
                            ": Check request failed with status: 500 Internal Server Error\n");

  announce("windows-x86_64", "MZ");
  auto other_platform = wrenpatch(common() + " --target linux --arch x86_64 --bundle appimage");
  EXPECT_EQ(other_platform.status, 1);
  EXPECT_EQ(other_platform.err,
            "error: checking for a launcher update at " + endpoint +
                ": the release offers no download for platform `linux-x86_64-appimage` or "
                "`linux-x86_64`\n");

  // Without the test CA the endpoint's certificate is not trusted.
  auto untrusted = wrenpatch("--endpoint '" + endpoint + "' --pubkey " + key.pubkey());
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;
}

TEST_F(LauncherUpdateCli, DownloadVerifiesAndWritesTheInstaller) {
  const std::string installer = "MZ windows installer" + std::string(3000, '\x01');
  // The signed version has no leading v while the document says v1.2.0; the two still have to
  // count as the same version.
  announce("windows-x86_64-nsis", installer, "timestamp:1\tversion:1.2.0");
  fs::path file = dir / "setup.exe";
  auto run = wrenpatch(common() + " --target windows --arch x86_64 --bundle nsis --download '" +
                       file.string() + "'");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"version":"1.2.0","url":")" + server->url() +
                         "/files/installer\"}\nverified exe\n");
  EXPECT_EQ(testing::slurp(file), installer);

  // A signature for another version: refused, nothing written.
  fs::remove(file);
  // The signature is valid for these bytes, so only the version in its trusted comment, 1.1.9
  // against 1.2.0, can cause the refusal. The file of the first run was removed above, as
  // otherwise the check that nothing was written would fail.
  announce("windows-x86_64-nsis", installer, "timestamp:1\tversion:1.1.9");
  auto refused = wrenpatch(common() + " --target windows --arch x86_64 --bundle nsis --download '" +
                           file.string() + "'");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "error: the update was signed for version 1.1.9 but the update endpoint announced "
            "version 1.2.0. The endpoint response may have been tampered with to force installing "
            "a different release.\n");
  EXPECT_FALSE(fs::exists(file));

  // A Windows installer is no launcher for Linux.
  announce("linux-x86_64", installer);
  // The platform entry matches and the signature covers exactly these bytes, so what remains to
  // refuse is the content, which starts with MZ.
  auto wrong_kind = wrenpatch(common() +
                              " --target linux --arch x86_64 --bundle appimage "
                              "--download '" +
                              file.string() + "'");
  EXPECT_EQ(wrong_kind.status, 1);
  EXPECT_EQ(wrong_kind.err, "error: invalid updater binary format\n");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace launcher::updater
