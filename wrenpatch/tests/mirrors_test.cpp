// Several mirrors of one store: which one each request goes to, fail-over when one dies, lies or
// ignores ranges, and fail-back once a failed one has been avoided long enough. Real loopback
// servers; the avoidance runs on the fake clock's monotonic reading.
#include "mirrors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download.hpp"
#include "raw_server.hpp"
#include "release.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "wrenpatch/apply.hpp"
#include "wrenpatch/survey.hpp"

namespace wrenpatch::testing {
namespace {

using namespace std::chrono_literals;
using detail::Mirrors;

constexpr std::size_t kChunk = 4096;
constexpr const char* kPlatform = WRENPATCH_PLATFORM_NAME;

std::string closed_url() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

int requests_under(const TestServer& server, std::string_view prefix) {
  int n = 0;
  for (const auto& r : server.requests()) n += r.path.starts_with(prefix);
  return n;
}

std::vector<std::size_t> indices(const std::vector<detail::MirrorPick>& picks) {
  std::vector<std::size_t> out;
  for (const auto& pick : picks) out.push_back(pick.index);
  return out;
}

std::vector<ReleaseFile> some_files(int count, std::uint64_t seed) {
  std::vector<ReleaseFile> files;
  for (int i = 0; i < count; ++i) {
    files.push_back({"data/part" + std::to_string(i) + ".bin",
                     random_bytes(2 * kChunk + 100 * static_cast<std::size_t>(i), seed + i)});
  }
  return files;
}

void expect_installed(const fs::path& game, const std::vector<ReleaseFile>& files) {
  for (const auto& file : files) EXPECT_EQ(read_file(game / file.path), file.content) << file.path;
}

// The order of preference, the avoidance that doubles with failures in a row up to its cap, the
// probe that alone tries a mirror whose time is up, and failures of one outage counted once.
TEST(MirrorState, FailedMirrorsGoLastUntilTheirTimeIsUpThenOneProbeTriesThem) {
  FakeClock clock;
  const Mirrors mirrors({"http://a", "http://b", "http://c"}, clock, 30s, 90s);
  using Order = std::vector<std::size_t>;
  EXPECT_EQ(indices(mirrors.order(MirrorChoice::any)), (Order{0, 1, 2}));
  EXPECT_EQ(indices(mirrors.order(MirrorChoice::first_only)), (Order{0}));
  EXPECT_EQ(mirrors.url(2, "chunks/ab/abc"), "http://c/chunks/ab/abc");

  // Six requests picked the first mirror before it died: their failures count as one.
  const auto picks = mirrors.order(MirrorChoice::any);
  for (int i = 0; i < 6; ++i) mirrors.failed(picks[0]);
  EXPECT_EQ(indices(mirrors.order(MirrorChoice::any)), (Order{1, 2, 0}));
  clock.advance(10s);
  mirrors.failed(mirrors.order(MirrorChoice::any)[0]);  // b
  // Both avoided: the one due sooner comes first among them.
  EXPECT_EQ(indices(mirrors.order(MirrorChoice::any)), (Order{2, 0, 1}));
  EXPECT_EQ(indices(mirrors.order(MirrorChoice::first_only)), (Order{0}));

  // a's 30 s are up: the next request probes it, the others keep away until the probe ends.
  clock.advance(20s);
  const auto probing = mirrors.order(MirrorChoice::any);
  EXPECT_EQ(indices(probing), (Order{0, 2, 1}));
  EXPECT_EQ(indices(mirrors.order(MirrorChoice::any)), (Order{2, 1, 0}));
  // The probe fails: a second failure in a row, 60 s.
  mirrors.failed(probing[0]);
  clock.advance(50s);  // b's time is up, a has 10 s to go
  const auto b_probe = mirrors.order(MirrorChoice::any);
  EXPECT_EQ(indices(b_probe), (Order{1, 2, 0}));
  mirrors.succeeded(b_probe[0]);
  EXPECT_EQ(indices(mirrors.order(MirrorChoice::any)), (Order{1, 2, 0}));
  clock.advance(10s);
  auto a_probe = mirrors.order(MirrorChoice::any);
  ASSERT_EQ(indices(a_probe), (Order{0, 1, 2}));
  // Third failure: 120 s, capped at 90 s.
  mirrors.failed(a_probe[0]);
  clock.advance(89s);
  EXPECT_TRUE(mirrors.avoided(0));
  clock.advance(1s);
  a_probe = mirrors.order(MirrorChoice::any);
  ASSERT_EQ(indices(a_probe), (Order{0, 1, 2}));
  // A request picked before the failure that succeeds late does not undo it.
  const auto stale = mirrors.order(MirrorChoice::any);
  mirrors.failed(a_probe[0]);
  mirrors.succeeded(stale[2]);
  EXPECT_TRUE(mirrors.avoided(0));

  // A mirror whose time is up waits behind one that works, unprobed, and is tried the moment that
  // one fails.
  const Mirrors two({"http://a", "http://b"}, clock, 30s, 90s);
  two.failed(two.order(MirrorChoice::any)[1]);
  clock.advance(30s);
  EXPECT_EQ(indices(two.order(MirrorChoice::any)), (Order{0, 1}));
  EXPECT_EQ(indices(two.order(MirrorChoice::any)), (Order{0, 1}));
  two.failed(two.order(MirrorChoice::any)[0]);
  EXPECT_EQ(indices(two.order(MirrorChoice::any)), (Order{1, 0}));

  EXPECT_TRUE(mirrors.takes_ranges(1));
  mirrors.refuses_ranges(1);
  EXPECT_FALSE(mirrors.takes_ranges(1));
  EXPECT_TRUE(mirrors.takes_ranges(0));
}

// Requests through the Patcher: a mirror that fails is skipped for its avoidance and then preferred
// again as soon as it answers.
TEST(Mirrors, FailedMirrorIsAvoidedForAWhileAndPreferredAgainOnceItAnswers) {
  TestServer first;
  TestServer second;
  std::atomic<bool> first_down{true};
  first.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/obj") return false;
    if (first_down) {
      res.status = 503;
    } else {
      res.set_content("first", "text/plain");
    }
    return true;
  });
  second.put("/obj", "second");
  FakeClock clock;
  TempDir dir;
  const Patcher patcher(dir.path(), std::vector<std::string>{first.url(), second.url()},
                        PatcherOptions{.clock = &clock});
  struct Step {
    const char* name;
    std::chrono::seconds wait;
    bool down;
    const char* answer;
    int first_asked;
  };
  const std::vector<Step> steps = {
      {"the first fails, the second answers", 0s, true, "second", 1},
      {"the first is avoided", 0s, true, "second", 0},
      {"still avoided though it works again", 29s, false, "second", 0},
      {"its time is up and it answers", 1s, false, "first", 1},
      {"preferred again", 0s, false, "first", 1},
      {"fails once more", 0s, true, "second", 1},
      {"30 s later it is tried and fails", 30s, true, "second", 1},
      {"a second failure in a row: 60 s", 30s, true, "second", 0},
      {"60 s after it", 30s, false, "first", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock.advance(step.wait);
    first_down = step.down;
    first.clear_log();
    auto body = patcher.get_object("obj", {}, 1024);
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(*body, step.answer);
    EXPECT_EQ(first.count("/obj"), step.first_asked);
  }
  // A document that the first mirror lacks (404) comes from the second; the first is still
  // preferred for everything else.
  second.put("/only-second", "second's");
  auto other = patcher.get_object("only-second", {}, 1024);
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_EQ(*other, "second's");
  EXPECT_EQ(patcher.get_object("obj", {}, 1024).value_or(""), "first");
}

// Errors name every mirror tried; an object that none has is the server's problem, and so is one
// that one mirror lacks while the other cannot be reached.
TEST(Mirrors, FailureNamesEveryMirrorTried) {
  TestServer empty;
  const std::string closed = closed_url();
  FakeClock clock;
  TempDir dir;
  struct Case {
    std::vector<std::string> bases;
    MirrorChoice choice;
    std::string text;
    Error::Kind kind;
    int status;
  };
  const std::vector<Case> cases = {
      {{closed}, MirrorChoice::any, "connection failed", Error::Kind::general, 0},
      {{closed, empty.url()}, MirrorChoice::any,
       closed + "/obj: connection failed; " + empty.url() + "/obj: http status: 404",
       Error::Kind::bad_answer, 404},
      {{empty.url(), closed}, MirrorChoice::any,
       empty.url() + "/obj: http status: 404; " + closed + "/obj: connection failed",
       Error::Kind::bad_answer, 0},
      {{closed, empty.url()}, MirrorChoice::first_only, "connection failed", Error::Kind::general,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    empty.clear_log();
    const Patcher patcher(dir.path(), c.bases, PatcherOptions{.clock = &clock});
    auto body = patcher.get_object("obj", {}, 1024, c.choice);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().to_string(), c.text);
    EXPECT_EQ(body.error().kind(), c.kind);
    EXPECT_EQ(body.error().http_status(), c.status);
    if (c.choice == MirrorChoice::first_only) {
      EXPECT_EQ(empty.total_requests(), 0);
    }
  }
  const Patcher two(dir.path(), std::vector<std::string>{closed + "/", empty.url()});
  EXPECT_EQ(two.base_url(), closed);
  EXPECT_EQ(two.where("obj"), "obj from 2 mirrors");
  EXPECT_EQ(two.where("obj", MirrorChoice::first_only), closed + "/obj");
}

class MirrorUpdateTest : public ::testing::Test {
 protected:
  fs::path game() const { return dir_.path() / "game"; }

  // Serves the release's chunk objects (and the manifest) on each server.
  Manifest publish(const std::vector<ReleaseFile>& files, std::vector<TestServer*> servers) {
    Manifest manifest;
    for (TestServer* server : servers) {
      manifest = make_release("1.0", files, kChunk, server);
      serve_manifest(*server, manifest);
    }
    return manifest;
  }

  Status install(const Patcher& patcher, const Manifest& manifest) {
    const Plan plan = survey(patcher, manifest, false, {});
    return apply(patcher, manifest, plan, {});
  }

  TempDir dir_;
  FakeClock clock_;
};

// One mirror refuses connections, one sends wrong bytes for some objects, one is healthy: the
// update ends byte-identical, and the bad ones cost a few requests, not one per chunk.
TEST_F(MirrorUpdateTest, DeadAndLyingMirrorsCostAFewRequestsEach) {
  const auto files = some_files(30, 10);
  TestServer lying(true);
  TestServer healthy(true);
  const Manifest m = publish(files, {&lying, &healthy});
  std::set<std::string> hashes;
  for (const auto& file : m.files) {
    for (const auto& chunk : file.chunks) hashes.insert(chunk.hash);
  }
  ASSERT_GT(hashes.size(), 4u * kDownloadWorkers);
  lying.set_handler([](const httplib::Request& req, httplib::Response& res) {
    // Every other object arrives as some other valid frame.
    if (!req.path.starts_with("/chunks/") || req.path.back() % 2 == 0) return false;
    res.set_content(zstd_compress("not this chunk"), "application/octet-stream");
    return true;
  });
  const Patcher patcher(game(), {closed_url(), lying.url(), healthy.url()},
                        PatcherOptions{.clock = &clock_});
  ASSERT_TRUE(install(patcher, m));
  expect_installed(game(), files);
  // At most each worker's first request before the lie was found, and those the good answers
  // before it.
  EXPECT_LE(requests_under(lying, "/chunks/"), 3 * kDownloadWorkers);
  EXPECT_GE(requests_under(healthy, "/chunks/"),
            static_cast<int>(hashes.size()) - 3 * kDownloadWorkers);
  EXPECT_TRUE(clock_.sleeps().empty());
}

// The preferred mirror dies half-way through the download, in the middle of an object: the update
// completes from the next one, which continues that object where it broke off.
TEST_F(MirrorUpdateTest, PreferredMirrorThatDiesHalfWayIsReplacedByTheNext) {
  const auto files = some_files(20, 20);
  auto preferred = std::make_unique<TestServer>(true);
  TestServer next(true);
  const Manifest m = publish(files, {preferred.get(), &next});
  const Chunk& broken = m.files[10].chunks[1];
  const std::string object =
      zstd_compress(files[10].content.substr(kChunk, std::min(kChunk, files[10].content.size() -
                                                                          kChunk)));
  ASSERT_EQ(object.size(), broken.packed);
  const std::size_t cut = object.size() / 2;
  std::atomic<bool> dying{false};
  preferred->set_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != chunk_path(broken.hash) && !dying) return false;
    // Half the object, then the connection goes, and so does the server once those bytes are out
    // (a request in between gets nothing).
    const std::size_t sent = req.path == chunk_path(broken.hash) ? cut : 0;
    res.set_content_provider(
        object.size(), "application/octet-stream",
        [&object, &dying, sent](std::size_t, std::size_t, httplib::DataSink& sink) {
          if (sent > 0) sink.write(object.data(), sent);
          dying = true;
          return false;
        });
    return true;
  });
  const Patcher patcher(game(), {preferred->url(), next.url()}, PatcherOptions{.clock = &clock_});
  std::jthread killer([&](std::stop_token stop) {
    while (!dying && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
    preferred->stop();
  });
  ASSERT_TRUE(install(patcher, m));
  killer.request_stop();
  killer.join();
  expect_installed(game(), files);
  EXPECT_FALSE(fs::exists(partial_dir(game())));
  std::vector<std::string> ranges;
  for (const auto& r : next.requests()) {
    if (r.path != chunk_path(broken.hash)) continue;
    const auto range = r.headers.find("Range");
    ranges.push_back(range == r.headers.end() ? "" : range->second);
  }
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(cut) + "-"});
  EXPECT_GT(requests_under(next, "/chunks/"), 0);
  EXPECT_TRUE(clock_.sleeps().empty());
}

// A mirror that answers range requests with whole objects is asked for no more ranges: the runs
// of packs go to a mirror that takes them, and without one the chunks come from their own objects.
TEST_F(MirrorUpdateTest, MirrorThatIgnoresRangesIsAskedForNoMoreRanges) {
  std::vector<ReleaseFile> files;
  for (int i = 0; i < 60; ++i) {
    files.push_back({"assets/f" + std::to_string(i), random_bytes(300 + 40 * i, 900 + i)});
  }
  for (const bool other_mirror : {false, true}) {
    SCOPED_TRACE(other_mirror ? "beside a mirror that takes ranges" : "alone");
    fs::remove_all(game());
    TestServer whole(true);
    TestServer other(true);
    const Manifest m = publish(files, {&whole, &other});
    // About one object a pack: many more runs than workers.
    const ServedPacks packs = serve_packs(whole, files, kChunk, 2 * 300);
    serve_packs(other, files, kChunk, 2 * 300);
    ASSERT_GT(packs.index.packs.size(), 4u * kDownloadWorkers);
    whole.ignore_ranges(true);
    std::vector<std::string> bases = {whole.url()};
    if (other_mirror) bases.push_back(other.url());
    const Patcher patcher(game(), bases, PatcherOptions{.clock = &clock_});
    auto done = update(patcher, kPlatform, false, {});
    ASSERT_TRUE(done) << done.error().error.to_string();
    expect_installed(game(), files);
    EXPECT_LE(requests_under(whole, "/packs/"), kDownloadWorkers);
    if (other_mirror) {
      EXPECT_EQ(requests_under(whole, "/chunks/"), 0);
      EXPECT_GE(requests_under(other, "/packs/"),
                static_cast<int>(packs.index.packs.size()) - kDownloadWorkers);
      EXPECT_EQ(requests_under(other, "/chunks/"), 0);
    } else {
      EXPECT_GT(requests_under(whole, "/chunks/"), 0);
    }
  }
}

// A pack range that breaks off half-way is continued from the next mirror with a range of its own,
// from the object it broke off in: no object of the run is fetched alone.
TEST_F(MirrorUpdateTest, BrokenPackRangeIsContinuedOnTheNextMirror) {
  std::vector<ReleaseFile> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back({"assets/f" + std::to_string(i), random_bytes(500 + 10 * i, 700 + i)});
  }
  TestServer breaking(true);
  TestServer next(true);
  const Manifest m = publish(files, {&breaking, &next});
  const ServedPacks packs = serve_packs(breaking, files, kChunk, 1 << 20);
  serve_packs(next, files, kChunk, 1 << 20);
  ASSERT_EQ(packs.packs.size(), 1u);
  const auto& [pack_path, pack] = *packs.packs.begin();
  const std::size_t cut = pack.size() / 2;
  breaking.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != pack_path || req.ranges.size() != 1) return false;
    const auto [first, last] = req.ranges[0];
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                        std::to_string(last) + "/" + std::to_string(pack.size()));
    res.set_content_provider(
        static_cast<std::size_t>(last - first + 1), "application/octet-stream",
        [&pack, first, cut](std::size_t, std::size_t, httplib::DataSink& sink) {
          sink.write(pack.data() + first, cut - static_cast<std::size_t>(first));
          return false;
        });
    return true;
  });
  const Patcher patcher(game(), {breaking.url(), next.url()}, PatcherOptions{.clock = &clock_});
  auto done = update(patcher, kPlatform, false, {});
  ASSERT_TRUE(done) << done.error().error.to_string();
  expect_installed(game(), files);
  EXPECT_EQ(requests_under(breaking, "/chunks/") + requests_under(next, "/chunks/"), 0);
  const auto asked = next.requests();
  std::vector<std::string> ranges;
  for (const auto& r : asked) {
    if (r.path == pack_path) ranges.push_back(r.headers.find("Range")->second);
  }
  ASSERT_EQ(ranges.size(), 1u);
  // It starts where an object starts, at or before the cut, and runs to the run's end.
  std::uint64_t start = 0;
  for (const auto& entry : packs.index.entries) {
    if (entry.offset <= cut) start = std::max<std::uint64_t>(start, entry.offset);
  }
  EXPECT_TRUE(ranges[0].starts_with("bytes=" + std::to_string(start) + "-")) << ranges[0];
}

// Without a content key only the first mirror may give the manifest: the others are never asked
// for it, and the client is offline when the first cannot be reached.
TEST_F(MirrorUpdateTest, UnsignedManifestComesFromTheFirstMirrorOnly) {
  const auto files = some_files(2, 30);
  TestServer healthy;
  publish(files, {&healthy});
  const std::string closed = closed_url();
  const std::string manifest = std::string("/") + kPlatform + "/latest.json";
  struct Case {
    std::vector<std::string> bases;
    bool online;
    int asked;  // manifest requests to the healthy server
  };
  const std::vector<Case> cases = {
      {{closed, healthy.url()}, false, 0},
      {{healthy.url(), closed}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bases.front());
    healthy.clear_log();
    const Patcher patcher(game(), c.bases, PatcherOptions{.clock = &clock_});
    const CheckStatus status = check(patcher, kPlatform, {});
    EXPECT_EQ(status.online, c.online) << status.problem;
    EXPECT_FALSE(status.server_error);
    EXPECT_EQ(healthy.count(manifest), c.asked);
    if (!c.online) {
      EXPECT_EQ(status.problem, "fetching " + closed + manifest + ": connection failed");
    }
  }
}

}  // namespace
}  // namespace wrenpatch::testing
