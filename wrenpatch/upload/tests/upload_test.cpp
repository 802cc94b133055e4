// The upload against a scripted S3 server on 127.0.0.1: what goes where with which headers, in
// which order, what is retried and what fails at once. The same against a real object store is in
// tools/wrenpatch/tests/upload_store_test.sh.
#include "upload.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "s3_client.hpp"
#include "test_server.hpp"
#include "test_util.hpp"

namespace wrenpatch::testing {
namespace {

using upload::Step;

// A test server built without zlib (the Windows build's) refuses a gzip-encoded body with 415,
// and latest.json.gz goes with Content-Encoding: gzip.
#ifdef CPPHTTPLIB_ZLIB_SUPPORT
#define SKIP_WITHOUT_GZIP_BODIES()
#else
#define SKIP_WITHOUT_GZIP_BODIES() \
  GTEST_SKIP() << "the test server cannot take gzip-encoded bodies (built without zlib)"
#endif

const std::string kHexA = std::string(62, 'a') + "01";
const std::string kHexB = "bb" + std::string(62, '2');

TEST(UploadTarget, ReadsBucketAndPrefix) {
  struct Case {
    std::string url;
    std::string bucket;  // empty: refused
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"s3://game", "game", ""},
      {"s3://game/", "game", ""},
      {"s3://game/live", "game", "live/"},
      {"s3://game.cdn-1/studio/live/", "game.cdn-1", "studio/live/"},
      {"s3://Game/live", "", ""},
      {"s3://ga/live", "", ""},
      {"s3://-game/live", "", ""},
      {"s3://game/a//b", "", ""},
      {"s3://game/a/../b", "", ""},
      {"s3://game/./b", "", ""},
      {"s3://game/a\nb", "", ""},
      {"https://game/live", "", ""},
      {"s3:/game", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = upload::parse_target(c.url);
    if (c.bucket.empty()) {
      EXPECT_FALSE(target);
      continue;
    }
    ASSERT_TRUE(target) << target.error().to_string();
    EXPECT_EQ(target->bucket, c.bucket);
    EXPECT_EQ(target->prefix, c.prefix);
  }
}

TEST(UploadClassify, KnowsEveryFileOfAStoreAndNothingElse) {
  struct Case {
    std::string path;
    Step step;
    std::string type;
    std::string encoding;
    bool immutable;
  };
  const std::string json = "application/json";
  const std::string bytes = "application/octet-stream";
  const std::vector<Case> cases = {
      {"chunks/aa/" + kHexA, Step::content, bytes, "", true},
      {"packs/bb/" + kHexB, Step::content, bytes, "", true},
      {"linux/releases/" + kHexA + ".minisig", Step::content, bytes, "", true},
      {"linux/releases/" + kHexA + ".packs.zst", Step::content, bytes, "", true},
      {"linux/releases/" + kHexA + ".json.gz", Step::content, json, "gzip", true},
      {"linux/packs.idx", Step::legacy, bytes, "", false},
      {"windows/latest.json.minisig", Step::legacy, bytes, "", false},
      {"linux/latest.json.gz", Step::manifest_gzip, json, "gzip", false},
      {"linux/latest.json", Step::manifest, json, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto object = upload::classify(c.path);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->step, c.step);
    EXPECT_EQ(object->content_type, c.type);
    EXPECT_EQ(object->content_encoding, c.encoding);
    EXPECT_EQ(object->cache_control, c.immutable ? "public, max-age=31536000, immutable"
                                                 : "public, max-age=60");
  }
  const std::vector<std::string> not_of_a_store = {
      "chunks/ab/" + kHexA,  // in another object's folder
      "chunks/aa/" + kHexA.substr(1),
      "chunks/aa/." + kHexA + ".1-2.tmp",  // a publish's temporary files
      "linux/.latest.json.x.tmp",
      ".hidden/latest.json",
      "linux/releases/" + kHexA + ".txt",
      "linux/releases/latest.json",
      "latest.json",
      "a/b/latest.json",
      "notes.txt",
  };
  for (const auto& path : not_of_a_store) EXPECT_FALSE(upload::classify(path)) << path;
}

TEST(UploadXml, ReadsListingsAndErrors) {
  auto page = upload::detail::parse_listing(
      "<?xml version='1.0'?><ListBucketResult><IsTruncated>true</IsTruncated>"
      "<Contents><Key>p/a&amp;b</Key><Size>12</Size></Contents>"
      "<Contents><Key>p/&#x4e2d;&#65;</Key><Size>0</Size></Contents>"
      "<NextContinuationToken>t/1+2</NextContinuationToken></ListBucketResult>");
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].key, "p/a&b");
  EXPECT_EQ(page->objects[0].size, 12u);
  EXPECT_EQ(page->objects[1].key, "p/\xe4\xb8\xad" "A");
  EXPECT_EQ(page->next_token, "t/1+2");
  for (const std::string bad : {"<Error/>", "<ListBucketResult><Contents><Key>a</Key></Contents>",
                                "<ListBucketResult><Contents><Key>a</Key><Size>-1</Size>"
                                "</Contents></ListBucketResult>",
                                "<ListBucketResult><IsTruncated>true</IsTruncated>"
                                "</ListBucketResult>"}) {
    EXPECT_FALSE(upload::detail::parse_listing(bad)) << bad;
  }
  EXPECT_EQ(upload::detail::error_answer_text(
                403, "<Error><Code>AccessDenied</Code><Message>Access Denied.</Message>"
                     "<StringToSign>x</StringToSign></Error>"),
            "HTTP 403 AccessDenied: Access Denied.");
  EXPECT_EQ(upload::detail::error_answer_text(502, "<html>Bad Gateway</html>"), "HTTP 502");
  EXPECT_EQ(upload::detail::percent_encode("a b/c+d=é~", true), "a%20b/c%2Bd%3D%C3%A9~");
  EXPECT_EQ(upload::detail::percent_encode("a/b", false), "a%2Fb");
}

// A bucket as the scripted server keeps it: listed in pages of two keys, PUTs logged in the order
// they completed, and for some keys answers given before the real one.
class ScriptedBucket {
 public:
  explicit ScriptedBucket(TestServer& server) {
    server.set_handler([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      headers_.push_back(req.headers);
      if (!req.has_header("x-amz-content-sha256") ||
          req.get_header_value("Authorization").find("Credential=AKEY/") == std::string::npos) {
        res.status = 400;
        return true;
      }
      if (req.method == "GET") return list(req, res);
      const std::string key = req.path.substr(std::string("/bucket/").size());
      if (req.method == "DELETE") {
        objects_.erase(key);
        put_order_.push_back("DELETE " + key);
        res.status = 204;
        return true;
      }
      auto& script = scripts_[key];
      if (!script.empty()) {
        res.status = script.front().first;
        res.set_content(script.front().second, "application/xml");
        script.erase(script.begin());
        return true;
      }
      objects_[key] = req.body;
      put_order_.push_back(key);
      put_headers_[key] = req.headers;
      res.status = 200;
      return true;
    });
  }

  void answer_first(const std::string& key, int status, std::string body = "") {
    std::lock_guard lock(mutex_);
    scripts_[key].push_back({status, std::move(body)});
  }
  void hold(const std::string& key, std::string bytes) {
    std::lock_guard lock(mutex_);
    objects_[key] = std::move(bytes);
  }

  std::map<std::string, std::string> objects() const {
    std::lock_guard lock(mutex_);
    return objects_;
  }
  std::vector<std::string> put_order() const {
    std::lock_guard lock(mutex_);
    return put_order_;
  }
  std::string header(const std::string& key, const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = put_headers_.find(key);
    if (it == put_headers_.end()) return "(not sent)";
    auto h = it->second.find(name);
    return h == it->second.end() ? "" : h->second;
  }
  std::vector<std::string> list_queries() const {
    std::lock_guard lock(mutex_);
    return list_queries_;
  }

 private:
  bool list(const httplib::Request& req, httplib::Response& res) {
    list_queries_.push_back(req.target.substr(req.target.find('?') + 1));
    const std::string prefix = req.get_param_value("prefix");
    const std::string token = req.get_param_value("continuation-token");
    std::vector<std::string> keys;
    for (const auto& [key, bytes] : objects_) {
      if (key.starts_with(prefix) && (token.empty() || key > token)) keys.push_back(key);
    }
    std::string xml = "<ListBucketResult>";
    const bool more = keys.size() > 2;
    if (more) keys.resize(2);
    for (const auto& key : keys) {
      xml += "<Contents><Key>" + key + "</Key><Size>" +
             std::to_string(objects_.at(key).size()) + "</Size></Contents>";
    }
    xml += std::string("<IsTruncated>") + (more ? "true" : "false") + "</IsTruncated>";
    if (more) xml += "<NextContinuationToken>" + keys.back() + "</NextContinuationToken>";
    res.set_content(xml + "</ListBucketResult>", "application/xml");
    return true;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, std::vector<std::pair<int, std::string>>> scripts_;
  std::vector<std::string> put_order_;
  std::map<std::string, httplib::Headers> put_headers_;
  std::vector<httplib::Headers> headers_;
  std::vector<std::string> list_queries_;
};

std::string gzip(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(text.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A store of each kind of file, and two that are not part of one.
struct SmallStore {
  TempDir dir;
  std::vector<std::string> content = {"chunks/aa/" + kHexA, "chunks/bb/" + kHexB,
                                      "packs/aa/" + kHexA, "linux/releases/" + kHexA + ".minisig"};
  SmallStore() {
    for (std::size_t i = 0; i < content.size(); ++i) {
      write_file(dir / content[i], random_bytes(1000 + i, i));
    }
    write_file(dir / "linux/packs.idx", "index");
    write_file(dir / "linux/latest.json.minisig", "signature");
    // The test server undoes the Content-Encoding, as any HTTP peer may: it keeps "{}".
    write_file(dir / "linux/latest.json.gz", gzip("{}"));
    write_file(dir / "linux/latest.json", "{}");
    write_file(dir / "linux/.latest.json.1.tmp", "half");
    write_file(dir / "notes.txt", "mine");
  }
};

upload::UploadOptions options_for(const SmallStore& store, const TestServer& server) {
  upload::UploadOptions options;
  options.store = store.dir.path();
  options.endpoint = server.url();
  options.target = {"bucket", "game/live/"};
  options.credentials = {"AKEY", "the-secret-key", ""};
  options.jobs = 3;
  options.retry.first_wait = std::chrono::milliseconds(1);
  return options;
}

std::size_t position(const std::vector<std::string>& order, const std::string& key) {
  return static_cast<std::size_t>(std::ranges::find(order, key) - order.begin());
}

TEST(Upload, SendsMissingObjectsThenLegacyFilesThenTheManifests) {
  SKIP_WITHOUT_GZIP_BODIES();
  TestServer server(true);
  ScriptedBucket bucket(server);
  SmallStore store;
  // Already there: one object with its size (skipped), one with another size (sent again), and
  // enough keys for the listing to take pages.
  bucket.hold("game/live/" + store.content[0], read_file(store.dir / store.content[0]));
  bucket.hold("game/live/" + store.content[1], "short");
  for (int i = 0; i < 5; ++i) bucket.hold("game/live/other/" + std::to_string(i), "x");
  bucket.hold("elsewhere/linux/latest.json", "not ours");
  // A 503 twice and a 429 once: tried again; a connection closed before any answer is retried
  // by the same rule (it is covered by the test of an unreachable store).
  bucket.answer_first("game/live/" + store.content[2], 503);
  bucket.answer_first("game/live/" + store.content[2], 503);
  bucket.answer_first("game/live/linux/latest.json", 429);
  std::vector<upload::UploadProgress> reports;
  auto options = options_for(store, server);
  options.credentials.session_token = "the-session-token";
  options.progress = [&](const upload::UploadProgress& p) { reports.push_back(p); };

  auto summary = upload::upload(options);
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->uploaded, 7u);
  EXPECT_EQ(summary->skipped, 1u);
  EXPECT_EQ(summary->left_out, 2u);
  const auto objects = bucket.objects();
  for (const std::string& path :
       {store.content[0], store.content[1], store.content[2], store.content[3],
        std::string("linux/packs.idx"), std::string("linux/latest.json.minisig"),
        std::string("linux/latest.json.gz"), std::string("linux/latest.json")}) {
    ASSERT_TRUE(objects.contains("game/live/" + path)) << path;
    const bool gzipped = path.ends_with(".gz");
    EXPECT_EQ(objects.at("game/live/" + path), gzipped ? "{}" : read_file(store.dir / path))
        << path;
  }
  EXPECT_FALSE(objects.contains("game/live/notes.txt"));
  EXPECT_EQ(objects.at("elsewhere/linux/latest.json"), "not ours");

  // Every content object before the legacy files, those before latest.json.gz, it before
  // latest.json; the skipped one not sent.
  const auto order = bucket.put_order();
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(position(order, "game/live/" + store.content[0]), order.size());
  const std::size_t legacy = std::min(position(order, "game/live/linux/packs.idx"),
                                      position(order, "game/live/linux/latest.json.minisig"));
  for (std::size_t i = 1; i < store.content.size(); ++i) {
    EXPECT_LT(position(order, "game/live/" + store.content[i]), legacy) << store.content[i];
  }
  EXPECT_EQ(position(order, "game/live/linux/latest.json.gz"), 5u);
  EXPECT_EQ(order.back(), "game/live/linux/latest.json");

  EXPECT_EQ(bucket.header("game/live/linux/latest.json", "Content-Type"), "application/json");
  EXPECT_EQ(bucket.header("game/live/linux/latest.json", "Cache-Control"), "public, max-age=60");
  EXPECT_EQ(bucket.header("game/live/linux/latest.json.gz", "Content-Encoding"), "gzip");
  EXPECT_EQ(bucket.header("game/live/" + store.content[1], "Cache-Control"),
            "public, max-age=31536000, immutable");
  EXPECT_EQ(bucket.header("game/live/" + store.content[1], "x-amz-content-sha256"),
            "UNSIGNED-PAYLOAD");
  EXPECT_EQ(bucket.header("game/live/linux/latest.json", "x-amz-security-token"),
            "the-session-token");

  // The listing: its parameters sorted and encoded as they are signed, paged by the token.
  const auto queries = bucket.list_queries();
  ASSERT_GE(queries.size(), 2u);
  EXPECT_EQ(queries[0], "list-type=2&prefix=game%2Flive%2F");
  EXPECT_TRUE(queries[1].starts_with("continuation-token=game%2Flive%2F")) << queries[1];

  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().objects_done, 0u);
  EXPECT_EQ(reports.back().objects_done, 7u);
  EXPECT_EQ(reports.back().objects_total, 7u);
  EXPECT_EQ(reports.back().bytes_done, reports.back().bytes_total);
}

// A refusal other than 429 ends the upload at once, naming the key, the status and S3's code; no
// step after the failing one starts, so the manifests stay as they were.
TEST(Upload, RefusalFailsAtOnceAndLeavesTheManifestsAlone) {
  SKIP_WITHOUT_GZIP_BODIES();
  struct Case {
    std::string key;  // in the store
    int status;
    std::string code;
  };
  SmallStore store;
  const std::vector<Case> cases = {
      {store.content[2], 403, "AccessDenied"},
      {"linux/packs.idx", 400, "InvalidArgument"},
      {"linux/latest.json.gz", 403, "SignatureDoesNotMatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TestServer server(true);
    ScriptedBucket bucket(server);
    bucket.hold("game/live/linux/latest.json", "old");
    bucket.answer_first("game/live/" + c.key, c.status,
                        "<Error><Code>" + c.code + "</Code><Message>No.</Message></Error>");
    auto summary = upload::upload(options_for(store, server));
    ASSERT_FALSE(summary);
    const std::string text = summary.error().to_string();
    EXPECT_EQ(text, "uploading game/live/" + c.key + ": HTTP " + std::to_string(c.status) + " " +
                        c.code + ": No.");
    EXPECT_EQ(text.find("the-secret-key"), std::string::npos);
    EXPECT_EQ(bucket.objects().at("game/live/linux/latest.json"), "old");
    EXPECT_FALSE(bucket.objects().contains("game/live/" + c.key));
  }
}

// A store published without a signature after a signed one: the bucket's legacy signature goes
// too, where publish removes it, before the manifests.
TEST(Upload, RemovesALegacySignatureTheStoreNoLongerHas) {
  SKIP_WITHOUT_GZIP_BODIES();
  TestServer server(true);
  ScriptedBucket bucket(server);
  SmallStore store;
  fs::remove(store.dir / "linux/latest.json.minisig");
  bucket.hold("game/live/linux/latest.json.minisig", "old signature");
  bucket.hold("game/live/windows/latest.json.minisig", "another platform's");
  auto summary = upload::upload(options_for(store, server));
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->removed, 1u);
  const auto objects = bucket.objects();
  EXPECT_FALSE(objects.contains("game/live/linux/latest.json.minisig"));
  EXPECT_TRUE(objects.contains("game/live/windows/latest.json.minisig"));
  const auto order = bucket.put_order();
  const std::size_t removed = position(order, "DELETE game/live/linux/latest.json.minisig");
  EXPECT_GT(removed, position(order, "game/live/linux/packs.idx"));
  EXPECT_LT(removed, position(order, "game/live/linux/latest.json.gz"));
}

// Every answer a 503: each request is tried as often as the policy says, then the upload stops.
TEST(Upload, GivesUpAfterItsTries) {
  TestServer server(true);
  server.set_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("<Error><Code>SlowDown</Code><Message>Reduce.</Message></Error>",
                    "application/xml");
    return true;
  });
  SmallStore store;
  auto options = options_for(store, server);
  options.retry.tries = 3;
  auto summary = upload::upload(options);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().to_string(), "listing s3://bucket/game/live/ at " + server.url() +
                                             ": gave up after 3 tries: HTTP 503 SlowDown: Reduce.");
  EXPECT_EQ(server.total_requests(), 3);
}

TEST(Upload, RefusesPlainHttpToAnotherMachineAndEndpointsWithPaths) {
  SmallStore store;
  TestServer server(true);
  for (const std::string& endpoint :
       {std::string("http://192.0.2.1:9000"), std::string("ftp://127.0.0.1"),
        server.url() + "/bucket",
        server.url() + "/?x=1"}) {
    SCOPED_TRACE(endpoint);
    auto options = options_for(store, server);
    options.endpoint = endpoint;
    EXPECT_FALSE(upload::upload(options));
  }
  EXPECT_EQ(server.total_requests(), 0);
}

}  // namespace
}  // namespace wrenpatch::testing
