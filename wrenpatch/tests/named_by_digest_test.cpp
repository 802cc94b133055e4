// The files of a store that belong to one manifest, named by the digest of its bytes: the
// signature and the pack index a client takes for the manifest it fetched (and the files beside
// the manifest, in a store published before), and the kept copy that lets the next fetch be a
// conditional request. Signatures are the minisign tool's own.
#include <zstd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "digest.hpp"
#include "pack_index.hpp"
#include "release.hpp"
#include "store_layout.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "wrenpatch/apply.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/survey.hpp"

namespace wrenpatch::testing {
namespace {

constexpr const char* kPlatform = WRENPATCH_PLATFORM_NAME;
constexpr std::size_t kChunk = 4096;
constexpr std::uint64_t kNow = 1'700'000'000;

std::string quote(const fs::path& path) { return "'" + path.string() + "'"; }

// "/" + a store path.
std::string at(const std::string& store_path) { return "/" + store_path; }

// One zstd frame of `bytes` that states its size (as publish writes the pack index), or, without
// `with_size`, one that does not.
std::string zstd_frame(const std::string& bytes, bool with_size = true) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  std::size_t size = 0;
  if (with_size) {
    size = ZSTD_compress2(cctx, frame.data(), frame.size(), bytes.data(), bytes.size());
  } else {
    // A streamed frame, whose size is not known when its header goes out.
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    while (ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end) != 0) {
    }
    size = out.pos;
  }
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(size);
  return frame;
}

class NamedByDigestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { global_http_init(); }

  void SetUp() override {
    ASSERT_EQ(run_command("minisign -G -W -f -p " + quote(keys_.path() / "k.pub") + " -s " +
                          quote(keys_.path() / "k.key"))
                  .status,
              0);
    pubkey_ = run_command("base64 -w0 " + quote(keys_.path() / "k.pub")).output;
  }

  fs::path game() const { return dir_.path() / "game"; }
  std::string manifest_url(const TestServer& server) const {
    return server.url() + "/" + kPlatform + "/latest.json";
  }
  Patcher patcher(const TestServer& server, bool with_key = true) const {
    return Patcher(game(), server.url(),
                   PatcherOptions{.clock = &clock_, .content_pubkey = with_key ? pubkey_ : ""});
  }

  std::string sign(const std::string& bytes, const std::string& version) const {
    write_file(keys_.path() / "data", bytes);
    const std::string comment = "platform:" + std::string(kPlatform) + "\tversion:" + version +
                                "\ttime:" + std::to_string(kNow) +
                                "\tproduct:com.wrensagas.launcher\tchannel:live";
    const CommandRun made =
        run_command("minisign -S -s " + quote(keys_.path() / "k.key") + " -m " +
                    quote(keys_.path() / "data") + " -x " + quote(keys_.path() / "data.sig") +
                    " -t '" + comment + "'");
    EXPECT_EQ(made.status, 0) << made.output;
    return read_file(keys_.path() / "data.sig");
  }

  // A release of `files`: its chunk objects served, and what the manifest's digest names (the
  // signature, and the pack index when `packs`) put on `server` beside the manifest unless
  // `named` is false. `legacy` puts the signature (and pack index) at the old places too.
  struct Published {
    Manifest manifest;
    std::string text;
    std::string digest;
    std::string signature;
    std::string pack_index;  // the index's bytes, "" without packs
  };
  Published publish(TestServer& server, const std::string& version,
                    const std::vector<ReleaseFile>& files, bool named = true, bool legacy = false,
                    bool packs = false) {
    Published p;
    p.manifest = make_release(version, files, kChunk, &server);
    p.text = serialize_manifest(p.manifest);
    p.digest = detail::blake3_hex(p.text);
    p.signature = sign(p.text, version);
    if (packs) {
      // serve_packs puts the index beside the manifest; it moves to its named place unless the
      // store is an old one.
      p.pack_index = detail::serialize_pack_index(serve_packs(server, files, kChunk, 1 << 20).index);
      if (!legacy) server.put(at(store_layout::pack_index(kPlatform)), "not an index");
      if (named) {
        server.put(at(store_layout::release_pack_index(kPlatform, p.digest)),
                   zstd_frame(p.pack_index));
      }
    }
    if (named) server.put(at(store_layout::release_signature(kPlatform, p.digest)), p.signature);
    if (legacy) server.put(at(store_layout::manifest_signature(kPlatform)), p.signature);
    server.put(at(store_layout::manifest(kPlatform)), p.text);
    return p;
  }

  std::vector<ReleaseFile> files(char fill) const {
    return {{"bin/game", std::string(3 * kChunk, fill), true},
            {"data/a.pak", std::string(5 * kChunk + 7, static_cast<char>(fill + 1))}};
  }

  TempDir dir_;
  TempDir keys_;
  TestServer server_{true};
  FakeClock clock_;
  std::string pubkey_;
};

// A store whose latest.json is new while its signature is not there yet (a publish that has not
// finished, a cache that holds the old legacy signature): a passing server problem, not a verdict
// on the release. Nothing changes; once the signature arrives, the release installs.
TEST_F(NamedByDigestTest, AReleaseWithoutItsSignatureIsNotPublishedYet) {
  const Published one = publish(server_, "1.0", files('a'), true, true);
  ASSERT_TRUE(update(patcher(server_), kPlatform, false, {}).has_value());
  const std::string installed_record = read_file(game() / ".wren/installed.json");

  // 2.0's manifest is out, beside 1.0's legacy signature, without its own.
  const Published two = publish(server_, "2.0", files('k'), false, false);
  const std::string expected = "refusing the release " + manifest_url(server_) +
                               ": it is not published yet: its signature " + server_.url() +
                               at(store_layout::release_signature(kPlatform, two.digest)) +
                               " is not there yet";
  const CheckStatus checked = check(patcher(server_), kPlatform, {});
  EXPECT_EQ(checked.installed, "1.0");
  EXPECT_FALSE(checked.online);
  EXPECT_TRUE(checked.server_error);
  EXPECT_EQ(checked.problem, expected);
  auto refused = update(patcher(server_), kPlatform, false, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.to_string(), expected);
  EXPECT_EQ(refused.error().error.kind(), Error::Kind::bad_answer);
  EXPECT_EQ(read_file(game() / ".wren/installed.json"), installed_record);
  EXPECT_EQ(read_file(game() / "bin/game"), files('a')[0].content);
  EXPECT_EQ(read_file(game() / ".wren/release.minisig"), one.signature);

  // Without any signature at all, the same.
  const std::string legacy = at(store_layout::manifest_signature(kPlatform));
  server_.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != legacy) return false;
    res.status = 404;
    return true;
  });
  EXPECT_EQ(check(patcher(server_), kPlatform, {}).problem, expected);
  // Or with something there that is no signature (a cut-off copy): the same.
  server_.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != legacy) return false;
    res.set_content(one.signature.substr(0, one.signature.size() / 2), "text/plain");
    return true;
  });
  EXPECT_EQ(check(patcher(server_), kPlatform, {}).problem, expected);
  server_.set_handler(nullptr);

  server_.put(at(store_layout::release_signature(kPlatform, two.digest)), two.signature);
  const CheckStatus ready = check(patcher(server_), kPlatform, {});
  EXPECT_TRUE(ready.online && ready.needs_update) << ready.problem;
  auto updated = update(patcher(server_), kPlatform, false, {});
  ASSERT_TRUE(updated.has_value()) << updated.error().error.to_string();
  EXPECT_EQ(*updated, "2.0");
  EXPECT_EQ(read_file(game() / "bin/game"), files('k')[0].content);
  EXPECT_EQ(read_file(game() / ".wren/release.minisig"), two.signature);
}

// A store published before files were named by their manifest: the signature and the pack index
// beside the manifest serve.
TEST_F(NamedByDigestTest, AStoreOfTheOldLayoutStillInstalls) {
  const Published old = publish(server_, "1.0", files('c'), false, true, true);
  auto updated = update(patcher(server_), kPlatform, false, {});
  ASSERT_TRUE(updated.has_value()) << updated.error().error.to_string();
  EXPECT_EQ(read_file(game() / "data/a.pak"), files('c')[1].content);
  EXPECT_EQ(read_file(game() / ".wren/release.minisig"), old.signature);
  EXPECT_EQ(server_.count(at(store_layout::pack_index(kPlatform))), 1);
  int pack_requests = 0;
  for (const auto& r : server_.requests()) pack_requests += r.path.starts_with("/packs/");
  EXPECT_GT(pack_requests, 0);
  int chunk_requests = 0;
  for (const auto& r : server_.requests()) chunk_requests += r.path.starts_with("/chunks/");
  EXPECT_EQ(chunk_requests, 0);
}

// The pack index named by the manifest's digest is the one used, whatever stale index lies beside
// the manifest; one that is not a sound single frame of a bounded size is not unpacked, and the
// chunks come from their own objects.
TEST_F(NamedByDigestTest, ThePackIndexNamedByTheManifestIsUsedAndAHostileOneIsNot) {
  // An index whose frame claims a terabyte: only its header is there.
  std::string huge("\x28\xb5\x2f\xfd\xe0", 5);
  for (int i = 0; i < 8; ++i) huge += static_cast<char>(i == 5 ? 1 : 0);  // 2^40 bytes
  huge += std::string("\x01\x00\x00", 3);
  struct Case {
    std::string name;
    std::function<std::string(const std::string& index)> frame;  // "" keeps publish's
    bool packs_used;
  };
  const std::vector<Case> cases = {
      {"the named index", [](const std::string&) { return std::string(); }, true},
      {"a frame claiming a terabyte", [&](const std::string&) { return huge; }, false},
      {"no zstd at all", [](const std::string& index) { return index; }, false},
      {"a frame that does not state its size",
       [](const std::string& index) { return zstd_frame(index, false); }, false},
      {"two frames", [](const std::string& index) { return zstd_frame(index) + zstd_frame(index); },
       false},
      {"a frame cut short",
       [](const std::string& index) {
         const std::string frame = zstd_frame(index);
         return frame.substr(0, frame.size() - 3);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    const Published p = publish(server_, "1.0", files('e'), true, false, true);
    if (const std::string frame = c.frame(p.pack_index); !frame.empty()) {
      server_.put(at(store_layout::release_pack_index(kPlatform, p.digest)), frame);
    }
    server_.clear_log();
    auto updated = update(patcher(server_), kPlatform, false, {});
    ASSERT_TRUE(updated.has_value()) << updated.error().error.to_string();
    EXPECT_EQ(read_file(game() / "data/a.pak"), files('e')[1].content);
    int pack_requests = 0;
    int chunk_requests = 0;
    for (const auto& r : server_.requests()) {
      pack_requests += r.path.starts_with("/packs/");
      chunk_requests += r.path.starts_with("/chunks/");
    }
    EXPECT_EQ(pack_requests > 0, c.packs_used);
    EXPECT_EQ(chunk_requests > 0, !c.packs_used);
    // The index beside the manifest is a stale one: never asked for while the named one is there.
    EXPECT_EQ(server_.count(at(store_layout::pack_index(kPlatform))), 0);
  }
}

// What a conditional manifest request saves and where the kept copy is not used.
TEST_F(NamedByDigestTest, AStartWithNothingNewMovesOnlyANotModifiedAnswer) {
  const std::string manifest_path = at(store_layout::manifest(kPlatform));
  const Published one = publish(server_, "1.0", files('g'));
  ASSERT_TRUE(update(patcher(server_), kPlatform, false, {}).has_value());

  // A start: one request, answered 304 with no body; the signature is the kept one.
  server_.clear_log();
  const CheckStatus start = check(patcher(server_), kPlatform, {});
  EXPECT_TRUE(start.online && !start.needs_update) << start.problem;
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, manifest_path);
  ASSERT_EQ(requests[0].headers.count("If-None-Match"), 1u);
  EXPECT_EQ(requests[0].headers.find("If-None-Match")->second, TestServer::etag_of(one.text));
  EXPECT_EQ(requests[0].status, 304);
  EXPECT_EQ(requests[0].body_bytes, 0u);

  // A new release: the check fetches the manifest's bytes, the update after it (another Patcher,
  // as the launcher's commands are) only asks whether they changed.
  publish(server_, "2.0", files('m'));
  server_.clear_log();
  ASSERT_TRUE(check(patcher(server_), kPlatform, {}).needs_update);
  auto updated = update(patcher(server_), kPlatform, false, {});
  ASSERT_TRUE(updated.has_value()) << updated.error().error.to_string();
  EXPECT_EQ(*updated, "2.0");
  int bodies = 0;
  int not_modified = 0;
  for (const auto& r : server_.requests()) {
    if (r.path != manifest_path) continue;
    bodies += r.status == 200;
    not_modified += r.status == 304;
  }
  EXPECT_EQ(bodies, 1);
  EXPECT_EQ(not_modified, 1);

  // A copy that no longer is what was kept, and one kept for another store, are not asked about.
  TestServer other(true);
  publish(other, "2.0", files('m'));
  struct Case {
    std::string name;
    std::function<void()> change;
    const TestServer* server;
  };
  const fs::path meta = game() / ".wren/fetched.meta";
  const std::vector<Case> cases = {
      {"damaged bytes",
       [&] {
         std::string text = read_file(game() / ".wren/fetched.json");
         text[text.find("2.0")] = '3';
         write_file(game() / ".wren/fetched.json", text);
       },
       &server_},
      {"a signature of other bytes",
       [&] {
         std::string text = read_file(meta);
         const auto cut = text.find("signature\n") + 10;
         write_file(meta, text.substr(0, cut) + sign("other bytes", "2.0"));
       },
       &server_},
      {"another store's address", [] {}, &other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A check against this store keeps its answer, then the copy is changed.
    ASSERT_TRUE(check(patcher(server_), kPlatform, {}).online);
    c.change();
    const_cast<TestServer*>(c.server)->clear_log();
    const CheckStatus status = check(patcher(*c.server), kPlatform, {});
    EXPECT_TRUE(status.online && !status.needs_update) << status.problem;
    int bodies = 0;
    for (const auto& r : c.server->requests()) {
      if (r.path != manifest_path || r.status != 200) continue;
      ++bodies;
    }
    EXPECT_EQ(bodies, 1);
  }
  // Without a key the copy serves as well, and the answer stays a 304.
  ASSERT_TRUE(check(patcher(server_), kPlatform, {}).online);
  server_.clear_log();
  EXPECT_TRUE(check(patcher(server_, false), kPlatform, {}).online);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].status, 304);
}

}  // namespace
}  // namespace wrenpatch::testing
