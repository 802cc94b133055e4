// Signed releases in the engine: what a client with the studio's key takes, judged against the
// installed release's signature by the patcher's clock, and which signature is kept as the
// installed one when an update fails. Signatures are the minisign tool's own.
#include "wrenpatch/release_signature.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "raw_server.hpp"
#include "release.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "wrenpatch/apply.hpp"
#include "wrenpatch/minisign.hpp"
#include "wrenpatch/survey.hpp"

namespace wrenpatch::testing {
namespace {

constexpr const char* kPlatform = WRENPATCH_PLATFORM_NAME;
// The fake clock's start, 2023-11-14 22:13:20 UTC.
constexpr std::uint64_t kNow = 1'700'000'000;

std::string quote(const fs::path& path) { return "'" + path.string() + "'"; }

// A key pair made by the minisign tool, and signatures made with it.
class Signer {
 public:
  Signer() {
    const CommandRun made = run_command("minisign -G -W -f -p " + quote(dir_.path() / "k.pub") +
                                        " -s " + quote(dir_.path() / "k.key"));
    EXPECT_EQ(made.status, 0) << made.output;
    pubkey_ = run_command("base64 -w0 " + quote(dir_.path() / "k.pub")).output;
  }

  const std::string& pubkey() const { return pubkey_; }

  // The signature file of `bytes` whose trusted comment is `comment`.
  std::string sign(const std::string& bytes, const std::string& comment) const {
    write_file(dir_.path() / "data", bytes);
    const CommandRun signed_run =
        run_command("minisign -S -s " + quote(dir_.path() / "k.key") + " -m " +
                    quote(dir_.path() / "data") + " -x " + quote(dir_.path() / "data.sig") +
                    " -t '" + comment + "'");
    EXPECT_EQ(signed_run.status, 0) << signed_run.output;
    return read_file(dir_.path() / "data.sig");
  }

 private:
  TempDir dir_;
  std::string pubkey_;
};

// The trusted comment of a release of this launcher's game on the live channel, and `extra`
// fields.
std::string comment(const std::string& version, std::uint64_t time, const std::string& extra = "") {
  return "platform:" + std::string(kPlatform) + "\tversion:" + version +
         "\ttime:" + std::to_string(time) + "\tproduct:com.wrensagas.launcher\tchannel:live" +
         extra;
}

// What the kept signature file at `path` says.
std::optional<SignedRelease> kept(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  auto signature = minisign::decode_signature_file(read_file(path));
  if (!signature) return std::nullopt;
  return parse_signed_release_comment(signature->trusted_comment);
}

}  // namespace
}  // namespace wrenpatch::testing

namespace wrenpatch {
// How a failed comparison shows a status.
void PrintTo(const CheckStatus& status, std::ostream* out) {
  *out << "{installed " << status.installed.value_or("(none)") << ", online " << status.online
       << ", needs_update " << status.needs_update << ", server_error " << status.server_error
       << ", problem \"" << status.problem << "\"}";
}
}  // namespace wrenpatch

namespace wrenpatch::testing {
namespace {

class SignedReleaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { global_http_init(); }

  fs::path game() const { return dir_.path() / "game"; }
  std::string manifest_url() const {
    return server_.url() + "/" + kPlatform + "/latest.json";
  }
  Patcher patcher(const std::string& product = std::string(kDefaultProduct)) const {
    return Patcher(game(), server_.url(),
                   PatcherOptions{.clock = &clock_,
                                  .content_pubkey = signer_.pubkey(),
                                  .content_product = product});
  }
  // Installs `release` as a client without the key does (nothing signed, nothing kept).
  void install(const Manifest& release) {
    fs::remove_all(game());
    serve_manifest(server_, release, kPlatform);
    auto installed = update(Patcher(game(), server_.url(), PatcherOptions{.clock = &clock_}),
                            kPlatform, false, ProgressFn{});
    ASSERT_TRUE(installed) << installed.error().error.to_string();
  }
  // Serves `release` with a signature whose trusted comment is `fields`.
  void serve(const Manifest& release, const std::string& fields) {
    const std::string text = serialize_manifest(release);
    server_.put("/" + std::string(kPlatform) + "/latest.json", text);
    server_.put("/" + std::string(kPlatform) + "/latest.json.minisig",
                signer_.sign(text, fields));
  }

  TempDir dir_;
  TestServer server_;
  FakeClock clock_;
  Signer signer_;
};

// Each rule of release_signature.hpp: the installed release 1.0 was signed with `installed`, the
// server offers `offered` signed with `fields`; "" is taken.
TEST_F(SignedReleaseTest, ASignatureMustNameThisGameAndNotGoBack) {
  const std::vector<ReleaseFile> files = {{"bin/game", "game", true}};
  const Manifest installed = make_release("1.0", files, 4, &server_, "bin/game");
  struct Case {
    std::string name;
    std::string installed;  // the kept signature's comment; "" for none
    std::string offered;    // the offered release's version
    std::string fields;     // its signature's comment
    std::string refusal;
    std::string product = std::string(kDefaultProduct);  // the client's
  };
  const std::uint64_t year = 365 * 86400;
  const std::vector<Case> cases = {
      {"no product or channel", "", "2.0",
       "platform:" + std::string(kPlatform) + "\tversion:2.0\ttime:" + std::to_string(kNow),
       "its signature names no product or channel, so it could be a release of another game "
       "signed with the same key"},
      {"another product", "", "2.0",
       "platform:" + std::string(kPlatform) + "\tversion:2.0\ttime:1\tproduct:com.other\tchannel:live",
       "it was signed for the product com.other, not com.wrensagas.launcher"},
      {"the client's own product", "", "2.0",
       "platform:" + std::string(kPlatform) + "\tversion:2.0\ttime:1\tproduct:com.other\tchannel:live",
       "", "com.other"},
      {"another channel", "", "2.0",
       "platform:" + std::string(kPlatform) +
           "\tversion:2.0\ttime:1\tproduct:com.wrensagas.launcher\tchannel:internal",
       "it was signed for the channel internal, not live"},
      {"a lower version", comment("1.0", kNow - 100), "0.1-internal", comment("0.1-internal", kNow),
       "version 0.1-internal is lower than the installed version 1.0 (an old build may have known "
       "flaws; to go back, the studio signs it as a rollback"},
      {"a rollback", comment("1.0", kNow - 100), "0.9", comment("0.9", kNow, "\trollback:1"), ""},
      {"a rollback signed before the installed release", comment("1.0", kNow - 100), "0.9",
       comment("0.9", kNow - 200, "\trollback:1"),
       "it is older than the installed release: version 0.9 was published 2023-11-14 22:10:00 "
       "UTC, the installed version 1.0 was published 2023-11-14 22:11:40 UTC"},
      {"a higher version signed before the installed release",
       comment("1.0", kNow - 100, "\trollback:1"), "2.0", comment("2.0", kNow - 200),
       "it is older than the installed release: version 2.0 was published"},
      {"a version that cannot be ordered with the installed one", comment("beta", kNow - 100),
       "2.0", comment("2.0", kNow),
       "its version 2.0 cannot be ordered with the installed version beta (to replace it all the "
       "same, the studio signs it as a rollback"},
      {"one that cannot be ordered, signed as a rollback", comment("beta", kNow - 100), "2.0",
       comment("2.0", kNow, "\trollback:1"), ""},
      {"the same version signed earlier", comment("1.0", kNow - 100), "1.0",
       comment("1.0", kNow - 200), ""},
      {"an installed release signed years ahead", comment("1.0", kNow + 5 * year), "2.0",
       comment("2.0", kNow), ""},
      {"an installed release signed less than a day ahead", comment("1.0", kNow + 3600), "2.0",
       comment("2.0", kNow), "it is older than the installed release"},
      {"an offered release signed years ahead, over one signed after it",
       comment("1.0", kNow + 5 * year, "\trollback:1"), "2.0", comment("2.0", kNow + 4 * year),
       ""},
      {"an expired release", "", "2.0", comment("2.0", kNow - 100, "\texpires:" + std::to_string(kNow)),
       "it expired on 2023-11-14 22:13:20 UTC; the studio has not signed a newer release since"},
      {"a release that has not expired", "", "2.0",
       comment("2.0", kNow - 100, "\texpires:" + std::to_string(kNow + 1)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(installed);
    if (!c.installed.empty()) {
      write_file(release_signature_path(game()), signer_.sign("anything", c.installed));
    }
    const Manifest offered = make_release(c.offered, files, 4, &server_, "bin/game");
    serve(offered, c.fields);
    const CheckStatus status = check(patcher(c.product), kPlatform, ProgressFn{});
    if (c.refusal.empty()) {
      EXPECT_TRUE(status.online) << status.problem;
      auto updated = update(patcher(c.product), kPlatform, false, ProgressFn{});
      EXPECT_TRUE(updated) << updated.error().error.to_string();
      if (updated) {
        EXPECT_EQ(*updated, c.offered);
      }
    } else {
      EXPECT_TRUE(status.server_error);
      EXPECT_TRUE(status.problem.starts_with("refusing the release " + manifest_url() + ": " +
                                             c.refusal))
          << status.problem;
      // An update is refused the same way, and changes nothing.
      auto updated = update(patcher(c.product), kPlatform, false, ProgressFn{});
      EXPECT_FALSE(updated);
      if (!updated) {
        EXPECT_EQ(updated.error().error.to_string(), status.problem);
      }
      EXPECT_EQ(read_installed(game())->version, "1.0");
    }
  }
}

// An update whose every chunk answers 500 fails with the old files in place: the kept signature
// stays the installed release's, so that the studio restoring that release is taken, and the
// signature and the record name the same release afterwards.
TEST_F(SignedReleaseTest, AFailedUpdateKeepsTheInstalledReleasesSignature) {
  const std::vector<ReleaseFile> v1 = {{"bin/game", "game one", true}};
  const std::vector<ReleaseFile> v2 = {{"bin/game", "game two", true}};
  const Manifest old_release = make_release("1.0", v1, 4, &server_, "bin/game");
  const Manifest new_release = make_release("2.0", v2, 4, &server_, "bin/game");
  serve(old_release, comment("1.0", kNow - 100));
  ASSERT_TRUE(update(patcher(), kPlatform, false, ProgressFn{}));

  serve(new_release, comment("2.0", kNow - 50));
  server_.set_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!req.path.starts_with("/chunks/")) return false;
    res.status = 500;
    return true;
  });
  auto failed = update(patcher(), kPlatform, false, ProgressFn{});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().error.to_string().find("http status: 500"), std::string::npos)
      << failed.error().error.to_string();
  server_.set_handler(nullptr);
  EXPECT_EQ(read_installed(game())->version, "1.0");
  EXPECT_EQ(kept(release_signature_path(game()))->version, "1.0");

  // The studio puts the old release back, as it was signed.
  serve(old_release, comment("1.0", kNow - 100));
  const CheckStatus status = check(patcher(), kPlatform, ProgressFn{});
  EXPECT_TRUE(status.online) << status.problem;
  EXPECT_EQ(status.installed, "1.0");
  auto restored = update(patcher(), kPlatform, false, ProgressFn{});
  ASSERT_TRUE(restored) << restored.error().error.to_string();
  EXPECT_EQ(*restored, "1.0");
  EXPECT_EQ(read_installed(game())->version, "1.0");
  EXPECT_EQ(kept(release_signature_path(game()))->version, "1.0");
  EXPECT_FALSE(fs::exists(pending_signature_path(game())));
}

// A pending signature counts as the installed release's only beside a record of its release (an
// update cut short after its record); beside a record of another release (an update that failed
// before it) it counts for nothing and the next update drops it.
TEST_F(SignedReleaseTest, APendingSignatureCountsOnlyBesideARecordOfItsRelease) {
  const std::vector<ReleaseFile> files = {{"bin/game", "game", true}};
  const Manifest installed = make_release("2.0", files, 4, &server_, "bin/game");
  const Manifest offered = make_release("2.1", files, 4, &server_, "bin/game");
  struct Case {
    std::string name;
    std::string pending;  // the pending signature's version, signed after the offered one
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a record of its release", "2.0",
       "it is older than the installed release: version 2.1 was published"},
      {"a record of another release", "3.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(installed);
    write_file(release_signature_path(game()), signer_.sign("x", comment("1.0", kNow - 300)));
    write_file(pending_signature_path(game()), signer_.sign("x", comment(c.pending, kNow - 100)));
    serve(offered, comment("2.1", kNow - 200));
    const CheckStatus status = check(patcher(), kPlatform, ProgressFn{});
    auto updated = update(patcher(), kPlatform, false, ProgressFn{});
    if (!c.refusal.empty()) {
      EXPECT_TRUE(status.problem.starts_with("refusing the release " + manifest_url() + ": " +
                                             c.refusal))
          << status.problem;
      EXPECT_FALSE(updated);
      continue;
    }
    EXPECT_TRUE(status.online) << status.problem;
    ASSERT_TRUE(updated) << updated.error().error.to_string();
    EXPECT_FALSE(fs::exists(pending_signature_path(game())));
    EXPECT_EQ(kept(release_signature_path(game()))->version, "2.1");
  }
}

// With the key any mirror may give the manifest, since it is verified: one that cannot be reached
// or has no release is passed over, and the client is offline only when none can be reached.
TEST_F(SignedReleaseTest, AnyMirrorMayServeASignedManifest) {
  const std::vector<ReleaseFile> files = {{"bin/game", "game", true}};
  const Manifest release = make_release("1.0", files, 4, &server_, "bin/game");
  serve(release, comment("1.0", kNow - 100));
  TestServer empty;
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::string other = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::string manifest = std::string(kPlatform) + "/latest.json";
  struct Case {
    std::vector<std::string> mirrors;
    bool online;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {{closed, server_.url()}, true, ""},
      {{empty.url(), server_.url()}, true, ""},
      {{closed, other}, false,
       "fetching " + manifest + " from 2 mirrors: " + closed + "/" + manifest +
           ": connection failed; " + other + "/" + manifest + ": connection failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mirrors.front());
    fs::remove_all(game());
    const Patcher patcher(game(), c.mirrors,
                          PatcherOptions{.clock = &clock_, .content_pubkey = signer_.pubkey()});
    const CheckStatus status = check(patcher, kPlatform, ProgressFn{});
    EXPECT_EQ(status.online, c.online) << status.problem;
    EXPECT_FALSE(status.server_error);
    EXPECT_EQ(status.problem, c.problem);
    auto updated = update(patcher, kPlatform, false, ProgressFn{});
    EXPECT_EQ(updated.has_value(), c.online);
    if (updated) {
      EXPECT_EQ(read_file(game() / "bin/game"), "game");
    }
  }
}

}  // namespace
}  // namespace wrenpatch::testing
