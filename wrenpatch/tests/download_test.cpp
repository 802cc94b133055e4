// The chunk download against the loopback test server, with real staged and installed files.
#include "download.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "digest.hpp"
#include "raw_server.hpp"
#include "test_server.hpp"
#include "test_util.hpp"

namespace wrenpatch {
namespace {

using namespace std::chrono_literals;
using testing::blake3_hex;
using testing::FakeClock;
using testing::random_bytes;
using testing::read_file;
using testing::TempDir;
using testing::TestServer;
using testing::write_file;
using testing::zstd_compress;
namespace fs = std::filesystem;

// Exactly `length` bytes of the file at `offset` (see `read_into`).
Result<std::string> read_at(const fs::path& path, std::uint64_t offset, std::size_t length) {
  std::string buffer;
  auto bytes = read_into(path, offset, length, buffer);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(*bytes);
}

std::string chunk_path(const std::string& hash) {
  return "/chunks/" + hash.substr(0, 2) + "/" + hash;
}

// A zstd frame that does not state its content size, optionally with a checksum of its content.
std::string zstd_stream(std::string_view bytes, bool checksum = false) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(bytes.size()) + 64, '\0');
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  std::size_t left = ZSTD_compressStream2(cctx, &dst, &in, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  EXPECT_EQ(left, 0u);
  out.resize(dst.pos);
  return out;
}

std::string skippable_frame(std::string_view payload) {
  std::string out(8, '\0');
  std::uint32_t magic = ZSTD_MAGIC_SKIPPABLE_START;
  auto size = static_cast<std::uint32_t>(payload.size());
  std::memcpy(out.data(), &magic, 4);  // little-endian machine
  std::memcpy(out.data() + 4, &size, 4);
  return out + std::string(payload);
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() { global_http_init(); }

  // Serves `bytes` as a chunk object and returns the hash; `packed(hash)` is then the object's
  // length, as a manifest gives it.
  std::string publish(std::string_view bytes) {
    std::string hash = blake3_hex(bytes);
    std::string object = zstd_compress(bytes);
    {
      std::lock_guard lock(objects_mutex);
      packed_sizes[hash] = static_cast<std::uint32_t>(object.size());
    }
    server.put(chunk_path(hash), std::move(object));
    return hash;
  }

  std::uint32_t packed(const std::string& hash) {
    std::lock_guard lock(objects_mutex);
    return packed_sizes.at(hash);
  }

  // A staged file at its final size, all zeros.
  fs::path staged(const std::string& name, std::size_t size) {
    fs::path path = dir / name;
    write_file(path, std::string(size, '\0'));
    return path;
  }

  // The position of a staged file in the list the download is given.
  std::uint32_t at(const fs::path& path) {
    auto it = std::find(files.begin(), files.end(), path);
    if (it == files.end()) it = files.insert(it, path);
    return static_cast<std::uint32_t>(it - files.begin());
  }

  static LocalChunkIndex local_place(const std::string& hash, const fs::path& path,
                                     std::uint64_t offset, std::uint32_t size) {
    LocalChunkIndex local;
    local.files.push_back(path);
    local.chunks.emplace(hash, LocalChunk{0, size, offset});
    return local;
  }

  Status run(const NeededChunks& needed, std::uint64_t total, const LocalChunkIndex& local = {}) {
    return download_chunks(patcher, files, needed, local, total, [this](const Progress& p) {
      std::lock_guard lock(reports_mutex);
      reports.push_back(p);
    });
  }

  std::vector<Progress> progress() {
    std::lock_guard lock(reports_mutex);
    return reports;
  }

  std::string url(const std::string& hash) { return server.url() + chunk_path(hash); }

  TempDir dir;
  TestServer server;
  FakeClock clock;
  Patcher patcher{dir.path(), server.url(), PatcherOptions{.clock = &clock}};
  std::vector<fs::path> files;
  std::mutex reports_mutex;
  std::vector<Progress> reports;
  std::mutex objects_mutex;
  std::map<std::string, std::uint32_t> packed_sizes;
};

TEST_F(DownloadTest, ChunksAlreadyStagedAreLeftAlone) {
  std::string a = random_bytes(5000, 1), b = random_bytes(3000, 2);
  fs::path one = dir / "one.bin", two = dir / "two.bin";
  write_file(one, a + b);
  write_file(two, b);
  auto old_time = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(one, old_time);
  fs::last_write_time(two, old_time);
  old_time = fs::last_write_time(one);  // as stored (whole seconds on some systems)

  NeededChunks needed{
      {blake3_hex(a), {5000, 100, {{at(one), 0}}}},
      {blake3_hex(b), {3000, 100, {{at(one), 5000}, {at(two), 0}}}},
      {detail::blake3_hex(""), {0, 9, {{at(two), 3000}}}},
  };
  ASSERT_TRUE(run(needed, 209));

  EXPECT_EQ(server.total_requests(), 0);
  // Nothing downloaded and nothing counted on the way; the phase still ends at its total.
  EXPECT_EQ(progress(), (std::vector<Progress>{{Phase::downloading, 209, 209}}));
  EXPECT_EQ(read_file(one), a + b);
  EXPECT_EQ(read_file(two), b);
  EXPECT_EQ(fs::last_write_time(one), old_time);
  EXPECT_EQ(fs::last_write_time(two), old_time);
}

TEST_F(DownloadTest, ChunkFromInstalledFileIsCopiedWithoutProgress) {
  std::string bytes = random_bytes(4096, 3);
  std::string hash = blake3_hex(bytes);
  write_file(dir / "installed.bin", random_bytes(100, 4) + bytes + "tail");
  fs::path target = staged("new.bin", 10 + 4096);

  NeededChunks needed{{hash, {4096, 500, {{at(target), 10}}}}};
  LocalChunkIndex local = local_place(hash, dir / "installed.bin", 100, 4096);
  ASSERT_TRUE(run(needed, 0, local));

  EXPECT_EQ(server.total_requests(), 0);
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(read_file(target), std::string(10, '\0') + bytes);
}

// Installed places that do not hold the chunk make it come from the server, without a message.
TEST_F(DownloadTest, UnusableInstalledPlaceFallsBackToServer) {
  std::string bytes = random_bytes(2048, 5);
  std::string hash = publish(bytes);
  write_file(dir / "short.bin", bytes.substr(0, 2000));
  write_file(dir / "other.bin", random_bytes(2048, 6));
  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t offset;
  };
  for (const Case& c : {
           Case{"shorter than the index says", dir / "short.bin", 0},
           Case{"other bytes", dir / "other.bin", 0},
           Case{"missing", dir / "missing.bin", 0},
       }) {
    SCOPED_TRACE(c.name);
    server.clear_log();
    fs::path target = staged("target.bin", 2048);
    NeededChunks needed{{hash, {2048, packed(hash), {{at(target), 0}}}}};
    ASSERT_TRUE(run(needed, packed(hash), local_place(hash, c.path, c.offset, 2048)));
    EXPECT_EQ(server.count(chunk_path(hash)), 1);
    EXPECT_EQ(read_file(target), bytes);
  }
}

// A first answer that fails in any way is followed by one 2-second pause and a second attempt;
// the chunk is counted once: no report on the way says more than its packed size, and the last
// one gives the total.
TEST_F(DownloadTest, OneFailureThenSuccessPausesOnceAndCountsOnce) {
  std::string bytes = random_bytes(10000, 7);
  std::string hash = publish(bytes);
  std::string packed = zstd_compress(bytes);
  const auto size = static_cast<std::uint32_t>(packed.size());
  // More than the chunk's packed size, so that a report counting a chunk beyond it would show.
  const std::uint64_t total = 3 * size;
  // 65 frames of 1 MiB of zeros each: a few kilobytes that decode to more than 64 MiB (and no
  // longer than the object, so that they are decoded).
  std::string inflating, mib = zstd_compress(std::string(1 << 20, '\0'));
  for (int i = 0; i < 65; ++i) inflating += mib;
  ASSERT_LE(inflating.size(), size);
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"server error", 500, ""},
      {"truncated body", 200, packed.substr(0, packed.size() - 1)},
      {"body that inflates past the body limit", 200, inflating},
  };
  std::mutex mutex;
  const Case* current = nullptr;
  int calls = 0;
  server.set_handler([&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    if (calls++ > 0) return false;
    res.status = current->status;
    res.set_content(current->body, "application/octet-stream");
    return true;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef __SANITIZE_THREAD__
    // 64 MiB of decoded zeros only exercise the sanitizer's shadow memory, for seconds.
    if (&c == &cases.back()) continue;
#endif
    {
      std::lock_guard lock(mutex);
      current = &c;
      calls = 0;
    }
    FakeClock local_clock;
    Patcher p(dir.path(), server.url(), PatcherOptions{.clock = &local_clock});
    server.clear_log();
    fs::path target = staged("f.bin", 10000);
    std::mutex reports_lock;
    std::vector<Progress> seen;

    auto status = download_chunks(p, {{target}}, {{hash, {10000, size, {{0, 0}}}}}, {}, total,
                                  [&](const Progress& report) {
                                    std::lock_guard lock(reports_lock);
                                    seen.push_back(report);
                                  });

    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(server.count(chunk_path(hash)), 2);
    EXPECT_EQ(local_clock.sleeps(), (std::vector<std::chrono::milliseconds>{2s}));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (Progress{Phase::downloading, 0, total}));
    EXPECT_EQ(seen.back(), (Progress{Phase::downloading, total, total}));
    std::uint64_t most = 0;
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) most = std::max(most, seen[i].done);
    EXPECT_EQ(most, size);
    EXPECT_EQ(read_file(target), bytes);
  }
}

// Workers that cannot be started (no room for their stacks, a process limit) end the download
// before anything is fetched, and the failure says what was being started.
TEST_F(DownloadTest, WorkersThatCannotStartAreNamedInTheFailure) {
  const std::string hash = publish(random_bytes(3000, 21));
  const fs::path target = staged("f.bin", 3000);
  std::string why_not;
  const auto text = testing::without_new_threads(
      [&] {
        auto status = run({{hash, {3000, packed(hash), {{at(target), 0}}}}}, packed(hash));
        return status ? std::string("the download succeeded") : status.error().to_string();
      },
      why_not);
  if (!text) GTEST_SKIP() << why_not;
  EXPECT_TRUE(text->starts_with("starting the download workers: ")) << *text;
  EXPECT_EQ(server.count(chunk_path(hash)), 0);
  EXPECT_TRUE(read_file(target) == std::string(3000, '\0')) << "the staged file was written";
}

// Every kind of bad answer is tried four times with pauses of 2, 4 and 8 seconds, then reported
// under the chunk's address; nothing is written, and the download phase was reported from the
// start. An answer longer than the chunk's object is refused as the server's problem, saying how
// long the object is and how much came (at least: the answer is cut where it went beyond), and
// none of it is kept.
TEST_F(DownloadTest, FourFailedAttemptsReportTheLastFailure) {
  std::string bytes = random_bytes(3000, 8);
  std::string hash = blake3_hex(bytes);
  std::string packed = zstd_compress(bytes);
  std::string bad_checksum = zstd_stream(bytes, true);
  bad_checksum.back() ^= 1;
  // The packed size the download is given: that of the longest answer that is not too long.
  const auto size = static_cast<std::uint32_t>(std::max(packed.size(), bad_checksum.size()));
  struct Case {
    const char* name;
    std::string body;
    std::string message;
    // The message ends in the number of bytes the answer reached, more than the object's.
    bool too_long = false;
  };
  std::vector<Case> cases = {
      {"missing object", "", "http status: 404"},  // answered by the server's 404
      {"other bytes", zstd_compress(random_bytes(3000, 9)), "chunk " + hash + " arrived damaged"},
      {"empty body", "", "chunk " + hash + " arrived damaged"},
      {"not zstd", "plain text", "zstd: Unknown frame descriptor"},
      {"truncated", packed.substr(0, packed.size() - 10), "zstd: truncated frame"},
      {"checksum wrong", bad_checksum, "zstd: Restored data doesn't match checksum"},
      {"the object and more", packed + random_bytes(5000, 10),
       "chunk " + hash + "'s object is " + std::to_string(size) +
           " bytes, but the server sent at least ",
       true},
  };
  ASSERT_LE(cases[1].body.size(), size);
  std::mutex mutex;
  const Case* current = nullptr;
  server.set_handler([&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    if (current == &cases[0]) return false;
    res.status = 200;
    res.set_content(current->body, "application/octet-stream");
    return true;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      current = &c;
    }
    FakeClock local_clock;
    Patcher p(dir.path(), server.url(), PatcherOptions{.clock = &local_clock});
    server.clear_log();
    fs::path target = staged("f.bin", 3000);
    std::mutex reports_lock;
    std::vector<Progress> seen;

    auto status = download_chunks(p, {{target}}, {{hash, {3000, size, {{0, 0}}}}}, {}, size,
                                  [&](const Progress& report) {
                                    std::lock_guard lock(reports_lock);
                                    seen.push_back(report);
                                  });

    ASSERT_FALSE(status);
    const std::string expected = "downloading " + url(hash) + ": " + c.message;
    const std::string text = status.error().to_string();
    if (c.too_long) {
      ASSERT_TRUE(text.starts_with(expected)) << text;
      const std::uint64_t reached = std::stoull(text.substr(expected.size()));
      EXPECT_GT(reached, size);
      EXPECT_LE(reached, c.body.size());
      EXPECT_EQ(std::to_string(reached), text.substr(expected.size()));
    } else {
      EXPECT_EQ(text, expected);
    }
    EXPECT_EQ(status.error().kind(), Error::Kind::chunk_download);
    EXPECT_EQ(server.count(chunk_path(hash)), 4);
    EXPECT_EQ(local_clock.sleeps(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s}));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (Progress{Phase::downloading, 0, size}));
    EXPECT_EQ(read_file(target), std::string(3000, '\0'));
    EXPECT_FALSE(fs::exists(partial_dir(dir.path()) / hash));
  }
}

TEST_F(DownloadTest, DecodesEveryFrameOfABody) {
  std::string a = random_bytes(70000, 10), b = std::string(200000, 'b'), c = random_bytes(1, 11);
  std::string bytes = a + b + c;
  std::string hash = blake3_hex(bytes);
  const std::string object = zstd_compress(a) + skippable_frame("note") + zstd_stream(b) +
                             skippable_frame("") + zstd_compress(c, 19);
  const auto size = static_cast<std::uint32_t>(object.size());
  server.put(chunk_path(hash), object);
  fs::path target = staged("f.bin", bytes.size());

  ASSERT_TRUE(
      run({{hash, {static_cast<std::uint32_t>(bytes.size()), size, {{at(target), 0}}}}}, size));
  EXPECT_EQ(read_file(target), bytes);
}

// The stated size is only a hint for the buffer: a body that decodes to more or less than it is
// judged by its digest alone.
TEST_F(DownloadTest, StatedSizeDoesNotDecide) {
  std::string bytes = random_bytes(300000, 12);
  std::string hash = publish(bytes);
  for (std::uint32_t stated : {0u, 1000u, 1000000u}) {
    SCOPED_TRACE(stated);
    fs::path target = staged("f.bin", bytes.size());
    ASSERT_TRUE(run({{hash, {stated, packed(hash), {{at(target), 0}}}}}, packed(hash)));
    EXPECT_EQ(read_file(target), bytes);
  }
}

TEST_F(DownloadTest, ChunkUsedInThreeFilesIsFetchedOnceAndWrittenThrice) {
  std::string bytes = random_bytes(1500, 13);
  std::string hash = publish(bytes);
  fs::path a = staged("a.bin", 1500), b = staged("b.bin", 1600), c = staged("sub/c.bin", 4500);

  const std::uint32_t size = packed(hash);
  ASSERT_TRUE(run({{hash, {1500, size, {{at(a), 0}, {at(b), 100}, {at(c), 3000}}}}}, size));

  EXPECT_EQ(server.count(chunk_path(hash)), 1);
  EXPECT_EQ(read_file(a), bytes);
  EXPECT_EQ(read_file(b), std::string(100, '\0') + bytes);
  EXPECT_EQ(read_file(c), std::string(3000, '\0') + bytes);
  ASSERT_FALSE(progress().empty());
  EXPECT_EQ(progress().back(), (Progress{Phase::downloading, size, size}));
}

TEST_F(DownloadTest, ProgressIsClampedToTheTotal) {
  std::string x = random_bytes(100, 14), y = random_bytes(100, 15);
  fs::path target = staged("f.bin", 200);
  const std::string hx = publish(x), hy = publish(y);
  NeededChunks needed{
      {hx, {100, packed(hx), {{at(target), 0}}}},
      {hy, {100, packed(hy), {{at(target), 100}}}},
  };
  // Less than the two objects together, more than either.
  const std::uint64_t total = std::max(packed(hx), packed(hy)) + 1;
  ASSERT_LT(total, packed(hx) + packed(hy));
  ASSERT_TRUE(run(needed, total));

  std::vector<std::uint64_t> done;
  for (const Progress& p : progress()) {
    EXPECT_EQ(p.phase, Phase::downloading);
    EXPECT_EQ(p.total, total);
    done.push_back(p.done);
  }
  // Both chunks' bytes were counted; no report says more than the total.
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(std::count(done.begin(), done.end(), total), 2);  // the second chunk and the end
  EXPECT_LE(*std::max_element(done.begin(), done.end()), total);
  EXPECT_EQ(read_file(target), x + y);
}

TEST_F(DownloadTest, ZeroSizeChunkNeedsNoRequest) {
  EXPECT_EQ(detail::blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  fs::path target = staged("empty.bin", 0);
  ASSERT_TRUE(run({{detail::blake3_hex(""), {0, 13, {{at(target), 0}}}}}, 13));
  EXPECT_EQ(server.total_requests(), 0);
  EXPECT_EQ(progress(), (std::vector<Progress>{{Phase::downloading, 13, 13}}));
}

// A staged file that cannot be written fails the chunk at once: no retry, no file created.
TEST_F(DownloadTest, StagedFileThatCannotBeOpenedFailsAtOnce) {
  std::string bytes = random_bytes(500, 16);
  std::string hash = publish(bytes);
  fs::path missing = dir / "missing.bin";

  auto status = run({{hash, {500, packed(hash), {{at(missing), 0}}}}}, packed(hash));

  ASSERT_FALSE(status);
  EXPECT_TRUE(wrenpatch::testing::says_missing_file(status.error().to_string()))
      << status.error().to_string();
  EXPECT_EQ(server.count(chunk_path(hash)), 1);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_FALSE(fs::exists(missing));
}

// Many chunks on slow answers; the first chunk asked for is missing. After it fails, only the
// chunks already in hand finish: the rest are never requested.
TEST_F(DownloadTest, NoChunkIsStartedAfterAFailure) {
  constexpr int kChunks = 60;
  NeededChunks needed;
  std::vector<std::string> contents;
  fs::path target = staged("f.bin", kChunks * 64);
  std::uint64_t total = 0;
  for (int i = 0; i < kChunks; ++i) {
    contents.push_back(random_bytes(64, 100 + i));
    const std::string hash = publish(contents.back());
    total += packed(hash);
    needed.emplace(
        hash, NeededChunk{64, packed(hash), {{at(target), static_cast<std::uint64_t>(i) * 64}}});
  }
  // The chunk asked for first fails at once, four times. Every other request that came in before
  // its last failure (one in hand on each other worker) is held until that failure has gone out,
  // so that none of them can end, and free its worker for more, while the failing chunk is still
  // being tried. What comes after is answered slowly, as by a server a long way off, to give the
  // failing worker time to note its failure.
  std::mutex mutex;
  std::condition_variable changed;
  std::string failing;
  int failures = 0;
  server.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex);
    if (failing.empty()) failing = req.path;
    if (req.path == failing) {
      if (++failures == 4) changed.notify_all();
      res.status = 404;
      return true;
    }
    const bool in_hand = failures < 4;
    // A bound only against a hang.
    changed.wait_for(lock, 60s, [&] { return failures == 4; });
    lock.unlock();
    if (!in_hand) std::this_thread::sleep_for(500ms);
    return false;
  });

  auto status = run(needed, total);

  ASSERT_FALSE(status);
  std::lock_guard lock(mutex);
  EXPECT_EQ(status.error().to_string(),
            "downloading " + server.url() + failing + ": http status: 404");
  EXPECT_EQ(server.count(failing), 4);
  // Four attempts of the failing chunk and at most one chunk in hand on each other worker (a
  // worker may have taken its next chunk just as the failure happened).
  EXPECT_LE(server.total_requests(), 4 + 2 * (kDownloadWorkers - 1));
}

TEST_F(DownloadTest, SixRequestsAtOnce) {
  constexpr int kChunks = 30;
  NeededChunks needed;
  fs::path target = staged("f.bin", kChunks * 32);
  std::string expected;
  std::uint64_t total = 0;
  for (int i = 0; i < kChunks; ++i) {
    std::string bytes = random_bytes(32, 200 + i);
    const std::string hash = publish(bytes);
    total += packed(hash);
    needed.emplace(
        hash, NeededChunk{32, packed(hash), {{at(target), static_cast<std::uint64_t>(i) * 32}}});
    expected += bytes;
  }
  // Requests are answered in groups of six: each waits until five others have come in beside it,
  // so the six workers are seen at once however the machine schedules them (30 chunks make five
  // groups), and a seventh request would arrive while a group is held.
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  server.set_handler([&](const httplib::Request&, httplib::Response&) {
    std::unique_lock lock(mutex);
    const int group = arrived++ / kDownloadWorkers;
    changed.notify_all();
    // A bound only against a hang.
    changed.wait_for(lock, 60s, [&] { return arrived >= (group + 1) * kDownloadWorkers; });
    return false;
  });

  ASSERT_TRUE(run(needed, total));

  EXPECT_EQ(server.max_in_flight(), kDownloadWorkers);
  EXPECT_EQ(server.total_requests(), kChunks);
  EXPECT_EQ(read_file(target), expected);
  ASSERT_FALSE(progress().empty());
  EXPECT_EQ(progress().back(), (Progress{Phase::downloading, total, total}));
}

// Reports follow the bytes of a chunk object as they arrive, and bytes that arrive again on a retry
// are not counted twice: no report before the last says more than the chunk's packed size (the
// total is twice that, so counting twice would show), and the last gives the total. The answers
// are scripted byte for byte (the test server's library cuts every answer to a range asked for).
TEST_F(DownloadTest, ProgressFollowsTheBytesAsTheyArriveAndCountsThemOnce) {
  const std::string bytes = random_bytes(300000, 30);
  const std::string hash = blake3_hex(bytes);
  const std::string object = zstd_compress(bytes);
  const auto packed = static_cast<std::uint32_t>(object.size());
  const std::size_t half = object.size() / 2;
  enum class Retry { none, whole, rest };
  struct Case {
    const char* name;
    // How the first answer ends: it waits until a report has shown part of the chunk and then
    // sends the rest, or it breaks off after half the object.
    bool break_off;
    // The second answer: the whole object with status 200 (a server that ignores ranges), or the
    // rest with status 206.
    Retry retry;
  };
  const std::vector<Case> cases = {
      {"a slow answer in two pieces", false, Retry::none},
      {"broken off half-way, then whole", true, Retry::whole},
      {"broken off half-way, then the rest", true, Retry::rest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable changed;
    bool part_seen = false;
    std::vector<std::string> heads;
    std::vector<Progress> seen;
    testing::RawServer raw([&](testing::RawConnection& conn) {
      std::size_t n = 0;
      {
        std::lock_guard lock(mutex);
        heads.push_back(conn.request());
        n = heads.size();
      }
      if (n == 1) {
        conn.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(object.size()) + "\r\n\r\n" + object.substr(0, half));
        if (c.break_off) return;  // closes the connection
        {
          std::unique_lock lock(mutex);
          // A bound only so that a missing report fails the test instead of hanging it.
          changed.wait_for(lock, 20s, [&] { return part_seen; });
        }
        conn.send(object.substr(half));
      } else if (c.retry == Retry::whole) {
        conn.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(object.size()) + "\r\n\r\n" + object);
      } else {
        conn.send("HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Range: bytes " +
                  std::to_string(half) + "-" + std::to_string(object.size() - 1) + "/" +
                  std::to_string(object.size()) + "\r\nContent-Length: " +
                  std::to_string(object.size() - half) + "\r\n\r\n" + object.substr(half));
      }
      conn.wait_closed(5s);
    });
    FakeClock local_clock;
    Patcher p(dir.path(), raw.url(), PatcherOptions{.clock = &local_clock});
    fs::path target = staged("f.bin", bytes.size());

    auto status = download_chunks(p, {{target}}, {{hash, {300000, packed, {{0, 0}}}}}, {},
                                  2 * packed, [&](const Progress& report) {
                                    std::lock_guard lock(mutex);
                                    seen.push_back(report);
                                    if (report.done > 0 && report.done < packed) part_seen = true;
                                    changed.notify_all();
                                  });

    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(read_file(target), bytes);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(part_seen);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (Progress{Phase::downloading, 2 * packed, 2 * packed}));
    std::uint64_t most = 0;
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) most = std::max(most, seen[i].done);
    EXPECT_EQ(most, packed);
    ASSERT_EQ(heads.size(), c.retry == Retry::none ? 1u : 2u);
    EXPECT_EQ(heads[0].find("Range:"), std::string::npos);
    if (c.retry != Retry::none) {
      EXPECT_NE(heads[1].find("\r\nRange: bytes=" + std::to_string(half) + "-\r\n"),
                std::string::npos)
          << heads[1];
    }
    EXPECT_FALSE(fs::exists(partial_dir(dir.path()) / hash));
  }
}

// Kept bytes from an earlier run are continued only when they can be the first bytes of the
// chunk's object: a kept file longer than the object is removed, not counted as downloaded, and
// the object asked for whole.
TEST_F(DownloadTest, KeptBytesLongerThanTheObjectAreNotContinued) {
  const std::string bytes = random_bytes(20000, 31);
  const std::string hash = publish(bytes);
  const std::string object = zstd_compress(bytes);
  const std::uint32_t size = packed(hash);
  struct Case {
    const char* name;
    std::string kept;
    std::uint64_t continued;  // where the request starts; 0 for the whole object
  };
  const Case cases[] = {
      {"the first half", object.substr(0, size / 2), size / 2},
      {"the object and more", object + "more", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(partial_dir(dir.path()) / hash, c.kept);
    server.clear_log();
    {
      std::lock_guard lock(reports_mutex);
      reports.clear();
    }
    fs::path target = staged("f.bin", bytes.size());

    ASSERT_TRUE(run({{hash, {20000, size, {{at(target), 0}}}}}, size));
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_FALSE(fs::exists(partial_dir(dir.path()) / hash));
    const auto asked = server.requests();
    ASSERT_EQ(asked.size(), 1u);
    const auto range = asked[0].headers.find("Range");
    if (c.continued == 0) {
      EXPECT_EQ(range, asked[0].headers.end());
    } else {
      ASSERT_NE(range, asked[0].headers.end());
      EXPECT_EQ(range->second, "bytes=" + std::to_string(c.continued) + "-");
    }
    ASSERT_FALSE(progress().empty());
    EXPECT_EQ(progress().front(), (Progress{Phase::downloading, c.continued, size}));
  }
}

TEST(ReadAt, ReadsExactlyOrFails) {
  TempDir dir;
  std::string bytes = random_bytes(1000, 17);
  write_file(dir / "f.bin", bytes);
  EXPECT_EQ(read_at(dir / "f.bin", 10, 990), bytes.substr(10));
  EXPECT_EQ(read_at(dir / "f.bin", 100, 5), bytes.substr(100, 5));
  EXPECT_EQ(read_at(dir / "f.bin", 1000, 0), "");

  auto shorter = read_at(dir / "f.bin", 10, 991);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().to_string(), (dir / "f.bin").string() + " is shorter than expected");

  auto missing = read_at(dir / "nothing", 0, 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(wrenpatch::testing::says_missing_file(missing.error().to_string()))
      << missing.error().to_string();

  auto folder = read_at(dir.path(), 0, 1);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(wrenpatch::testing::says_is_folder(folder.error().to_string()))
      << folder.error().to_string();
}

}  // namespace
}  // namespace wrenpatch
