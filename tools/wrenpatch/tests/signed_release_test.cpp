// Signed game releases end to end: stores published by the tool with `--sign` (keys made by the
// minisign tool, one protected by a password), checked by the minisign tool, and served on
// 127.0.0.1 to `check`, `plan` and `update` run as programs with `--pubkey`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "test_server.hpp"
#include "test_util.hpp"
#include "wrenpatch/release_signature.hpp"

namespace wrenpatch::testing {
namespace {

constexpr const char* kPassword = "correct horse";

std::string quote(const fs::path& path) { return "'" + path.string() + "'"; }

CommandRun cli(const std::string& arguments) {
  return run_command(std::string(WRENPATCH_CLI) + " " + arguments);
}

// A key pair made by the minisign tool; its public key as the launcher takes it (the public-key
// file in Base64).
struct Key {
  fs::path secret;
  std::string pubkey;
  fs::path pub;
};

Key make_key(const fs::path& dir, bool with_password) {
  fs::create_directories(dir);
  Key key{dir / "k.key", "", dir / "k.pub"};
  const std::string make = "minisign -G -f -p " + quote(key.pub) + " -s " + quote(key.secret);
  // Without a terminal the tool reads the password (and its confirmation) from standard input.
  const CommandRun made = with_password
                              ? run_command("printf '%s\\n%s\\n' '" + std::string(kPassword) +
                                            "' '" + kPassword + "' | " + make)
                              : run_command(make + " -W");
  EXPECT_EQ(made.status, 0) << made.output;
  const CommandRun encoded = run_command("base64 -w0 " + quote(key.pub));
  key.pubkey = encoded.output;
  return key;
}

// A game build, the store it is published into, and a server on 127.0.0.1 that serves the files
// of the folder `served` as they are at each request.
class SignedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "build/bin/game", "#!/bin/sh\necho 1\n");
    ::chmod((dir / "build/bin/game").c_str(), 0755);
    write_file(dir / "build/data/a.pak", random_bytes(30000, 1));
    set_env("WRENPATCH_KEY_PASSWORD", kPassword);
    server.set_handler([this](const httplib::Request& req, httplib::Response& res) {
      const fs::path file = served / fs::path(req.path).relative_path();
      if (fs::is_regular_file(file)) {
        res.status = req.ranges.empty() ? 200 : 206;
        res.set_content(read_file(file), "application/octet-stream");
      } else {
        res.status = 404;
      }
      return true;
    });
  }
  void TearDown() override { unset_env("WRENPATCH_KEY_PASSWORD"); }

  CommandRun publish(const std::string& version, const std::string& options,
                     const fs::path& store_dir = {}) {
    return cli("publish --input " + quote(dir / "build") + " --output " +
               quote(store_dir.empty() ? store : store_dir) + " --launch bin/game --version " +
               version + " " + options);
  }

  // The server's files become a copy of the store.
  void serve_store() {
    fs::remove_all(served);
    fs::copy(store, served, fs::copy_options::recursive);
  }

  std::string game_options(const Key& key) const {
    return "--game " + quote(game) + " --url " + server.url() + " --pubkey " + key.pubkey;
  }

  TempDir dir;
  const fs::path store = dir / "store";
  const fs::path served = dir / "served";
  const fs::path game = dir / "game";
  const std::string platform = WRENPATCH_PLATFORM_NAME;
  TestServer server;
};

TEST_F(SignedStore, PublishWritesASignatureTheMinisignToolAccepts) {
  const Key key = make_key(dir / "key", /*with_password=*/true);
  const CommandRun published = publish("1.2", "--sign " + quote(key.secret));
  ASSERT_EQ(published.status, 0) << published.output;

  const fs::path manifest = store / platform / "latest.json";
  const CommandRun verified =
      run_command("minisign -V -p " + quote(key.pub) + " -m " + quote(manifest) + " -x " +
                  quote(manifest.string() + ".minisig"));
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_NE(verified.output.find("Trusted comment: platform:" + platform + "\tversion:1.2\ttime:"),
            std::string::npos)
      << verified.output;

  // The password comes from the environment or a terminal, nowhere else.
  unset_env("WRENPATCH_KEY_PASSWORD");
  const CommandRun no_password = publish("1.3", "--sign " + quote(key.secret) + " </dev/null");
  EXPECT_EQ(no_password.status, 1) << no_password.output;
  EXPECT_NE(no_password.output.find("is protected by a password: set WRENPATCH_KEY_PASSWORD"),
            std::string::npos)
      << no_password.output;
}

// Each way a store can fail the key, as `check`, `plan` and `update` report it; the store the key
// vouches for is installed.
TEST_F(SignedStore, CheckPlanAndUpdateRefuseWhatTheKeyDoesNotVouchFor) {
  const Key key = make_key(dir / "key", false);
  const Key other = make_key(dir / "other", false);
  const std::string foreign = platform == "windows" ? "linux" : "windows";
  const fs::path other_store = dir / "other-store";
  ASSERT_EQ(publish("1.0", "--sign " + quote(key.secret)).status, 0);
  ASSERT_EQ(publish("1.0", "--sign " + quote(key.secret) + " --platform " + foreign).status, 0);
  ASSERT_EQ(publish("1.0", "--sign " + quote(other.secret), other_store).status, 0);
  const fs::path manifest = served / platform / "latest.json";
  const fs::path signature = served / platform / "latest.json.minisig";
  const auto overwrite = [](const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };

  struct Case {
    std::string name;
    std::function<void()> change;  // what differs from the store as published
    std::string refusal;
  };
  const std::vector<Case> cases = {
      // Without its signature a release is not published yet: a publish that has not finished,
      // or a cache that still holds the signature of the release before.
      {"no signature",
       [&] {
         fs::remove(signature);
         for (const auto& entry : fs::directory_iterator(served / platform / "releases")) {
           if (entry.path().extension() == ".minisig") fs::remove(entry.path());
         }
       },
       "it is not published yet: its signature " + server.url() + "/" + platform + "/releases/"},
      {"another key",
       [&] {
         overwrite(other_store / platform / "latest.json", manifest);
         overwrite(other_store / platform / "latest.json.minisig", signature);
         // The same build makes the same manifest bytes: the signature they name is the other
         // key's too.
         for (const auto& entry : fs::directory_iterator(other_store / platform / "releases")) {
           if (entry.path().extension() != ".minisig") continue;
           overwrite(entry.path(), served / platform / "releases" / entry.path().filename());
         }
       },
       "it is signed with another key"},
      {"the signature of other bytes",
       [&] {
         std::string text = read_file(manifest);
         text.replace(text.find("\"1.0\""), 5, "\"9.0\"");
         write_file(manifest, text);
       },
       "it is not published yet: its signature " + server.url() + "/" + platform + "/releases/"},
      {"another platform",
       [&] {
         overwrite(store / foreign / "latest.json", manifest);
         overwrite(store / foreign / "latest.json.minisig", signature);
       },
       "it was signed for the platform " + foreign + ", not " + platform},
  };
  const std::string refusing =
      "refusing the release " + server.url() + "/" + platform + "/latest.json: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_store();
    c.change();
    const CommandRun checked = cli("check " + game_options(key));
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_NE(checked.output.find("\"online\":false"), std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find("warning: " + refusing + c.refusal), std::string::npos)
        << checked.output;
    for (const std::string command : {"plan", "update"}) {
      const CommandRun refused = cli(command + " " + game_options(key));
      EXPECT_EQ(refused.status, 1) << command << ": " << refused.output;
      EXPECT_NE(refused.output.find("error: " + refusing + c.refusal), std::string::npos)
          << command << ": " << refused.output;
    }
    EXPECT_FALSE(fs::exists(game / ".wren/installed.json"));
  }

  serve_store();
  EXPECT_NE(cli("check " + game_options(key)).output.find("\"online\":true,\"needs_update\":true"),
            std::string::npos);
  EXPECT_EQ(cli("plan " + game_options(key)).status, 0);
  const CommandRun updated = cli("update " + game_options(key));
  EXPECT_EQ(updated.status, 0) << updated.output;
  EXPECT_EQ(updated.output, "1.0\n");
  EXPECT_EQ(read_file(game / ".wren/release.minisig"),
            read_file(store / platform / "latest.json.minisig"));
}

// A release signed before the installed one is an old build coming back: refused, until the studio
// publishes it again, freshly signed.
TEST_F(SignedStore, AnOlderSignedReleaseIsRefusedUntilSignedAgain) {
  const Key key = make_key(dir / "key", false);
  ASSERT_EQ(publish("1.0", "--sign " + quote(key.secret)).status, 0);
  const fs::path old_release = dir / "old";
  fs::copy(store / platform, old_release);
  write_file(dir / "build/data/b.pak", "new in 1.1");
  ASSERT_EQ(publish("1.1", "--sign " + quote(key.secret)).status, 0);
  serve_store();
  ASSERT_EQ(cli("update " + game_options(key)).output, "1.1\n");

  // The old release's manifest and signature, as they were served before (the objects of 1.0
  // are all still in the store).
  fs::copy(old_release, served / platform,
           fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  const std::string refusal = "version 1.0 is lower than the installed version 1.1 (an old build";
  EXPECT_NE(cli("check " + game_options(key)).output.find(refusal), std::string::npos);
  const CommandRun refused = cli("update " + game_options(key));
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find(refusal), std::string::npos) << refused.output;
  EXPECT_TRUE(fs::exists(game / "data/b.pak"));

  // Going back on purpose: 1.0 again, signed now as a rollback (the same second as 1.1's signature
  // still counts as later: every signature of a store is newer than the one before).
  fs::remove(dir / "build/data/b.pak");
  ASSERT_EQ(publish("1.0", "--allow-downgrade --sign " + quote(key.secret)).status, 0);
  serve_store();
  const CommandRun back = cli("update " + game_options(key));
  EXPECT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(back.output, "1.0\n");
  EXPECT_FALSE(fs::exists(game / "data/b.pak"));
}

// The trusted comment of the store's signature.
std::string trusted_comment(const fs::path& signature) {
  const std::string text = read_file(signature);
  const std::string prefix = "\ntrusted comment: ";
  const auto start = text.find(prefix);
  if (start == std::string::npos) return {};
  const auto begin = start + prefix.size();
  return text.substr(begin, text.find('\n', begin) - begin);
}

// The signature names the game and the channel (the launcher's by default), a rollback when the
// studio goes back on purpose, and an expiry when asked; a client takes only its own game's and
// channel's releases.
TEST_F(SignedStore, TheSignatureNamesTheGameTheChannelARollbackAndAnExpiry) {
  const Key key = make_key(dir / "key", false);
  const fs::path signature = store / platform / "latest.json.minisig";
  ASSERT_EQ(publish("1.0", "--sign " + quote(key.secret)).status, 0);
  std::string comment = trusted_comment(signature);
  EXPECT_TRUE(comment.ends_with("\tproduct:com.wrensagas.launcher\tchannel:live")) << comment;

  const CommandRun other =
      publish("1.1", "--sign " + quote(key.secret) +
                         " --product com.wrensagas.other --channel beta --expires 30d");
  ASSERT_EQ(other.status, 0) << other.output;
  comment = trusted_comment(signature);
  const auto release = parse_signed_release_comment(comment);
  ASSERT_TRUE(release) << comment;
  EXPECT_EQ(release->product, "com.wrensagas.other");
  EXPECT_EQ(release->channel, "beta");
  EXPECT_FALSE(release->rollback);
  EXPECT_EQ(release->expires, release->time + 30 * 86400);
  serve_store();
  const CommandRun refused = cli("update " + game_options(key));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("it was signed for the product com.wrensagas.other, not "
                                "com.wrensagas.launcher"),
            std::string::npos)
      << refused.output;
  const CommandRun taken =
      cli("update " + game_options(key) + " --product com.wrensagas.other --channel beta");
  EXPECT_EQ(taken.status, 0) << taken.output;

  ASSERT_EQ(publish("1.0", "--allow-downgrade --sign " + quote(key.secret) +
                               " --product com.wrensagas.other --channel beta")
                .status,
            0);
  EXPECT_TRUE(parse_signed_release_comment(trusted_comment(signature))->rollback);
}

// What the signature would say must fit it; the names a client takes likewise.
TEST_F(SignedStore, UnsignableNamesAndDurationsAreUsageErrors) {
  const Key key = make_key(dir / "key", false);
  const std::string sign = "--sign " + quote(key.secret) + " ";
  const struct {
    std::string options;
    std::string message;
  } cases[] = {
      {sign + "--product ''", "--product: it is empty"},
      {sign + "--channel \"$(printf 'live\\tbeta')\"", "--channel: it holds a tab, a line break"},
      {sign + "--product " + std::string(101, 'p'), "--product: it is longer than 100 bytes"},
      {sign + "--expires 30", "--expires must be a number of days or hours"},
      {sign + "--expires 0d", "--expires must be a number of days or hours"},
      {sign + "--expires 12m", "--expires must be a number of days or hours"},
      {sign + "--expires 99999999d", "--expires must be a number of days or hours"},
      {"--channel beta", "--channel names what the signature says: it needs --sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const CommandRun run = cli("publish --input " + quote(dir / "build") + " --output " +
                               quote(store) + " --launch bin/game --version 1.0 " + c.options);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("wrenpatch publish: " + c.message), std::string::npos)
        << run.output;
  }
  EXPECT_FALSE(fs::exists(store));
  const CommandRun check = cli("check " + game_options(key) + " --channel ''");
  EXPECT_EQ(check.status, 2) << check.output;
  EXPECT_NE(check.output.find("--channel: it is empty"), std::string::npos) << check.output;
}

// Without a key nothing changes: a store published before signatures existed installs, and a store
// signed once and then published without --sign loses the signature that no longer fits it.
TEST_F(SignedStore, WithoutAKeyUnsignedStoresInstall) {
  const Key key = make_key(dir / "key", false);
  ASSERT_EQ(publish("1.0", "--sign " + quote(key.secret)).status, 0);
  ASSERT_EQ(publish("1.1", "").status, 0);
  EXPECT_FALSE(fs::exists(store / platform / "latest.json.minisig"));
  serve_store();
  const std::string options = "--game " + quote(game) + " --url " + server.url();
  EXPECT_NE(cli("check " + options).output.find("\"online\":true,\"needs_update\":true}"),
            std::string::npos);
  const CommandRun updated = cli("update " + options);
  EXPECT_EQ(updated.status, 0) << updated.output;
  EXPECT_EQ(updated.output, "1.1\n");
  EXPECT_FALSE(fs::exists(game / ".wren/release.minisig"));
}

}  // namespace
}  // namespace wrenpatch::testing
