// Tests of the chunker and the publisher, with real build folders and stores in temporary folders.
#include "publish.hpp"

#include <regex>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "chunker.hpp"
#include "digest.hpp"
#include "pack_index.hpp"
#include "platform/file.hpp"
#include "store_lock.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "wrenpatch/apply.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/release_version.hpp"
#include "wrenpatch/survey.hpp"

namespace wrenpatch::publisher {
namespace {

using testing::blake3_hex;
using testing::random_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decodes a whole chunk object (a zstd stream of one or more frames); throws on damage.
std::string decode_object(std::string_view body) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  std::string out;
  std::vector<char> buf(1 << 16);
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  for (;;) {
    ZSTD_outBuffer piece{buf.data(), buf.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(dctx.get(), &piece, &in);
    if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
    out.append(buf.data(), piece.pos);
    if (in.pos == in.size && piece.pos < piece.size) {
      if (rc != 0) throw std::runtime_error("truncated chunk object");
      return out;
    }
  }
}

#ifndef _WIN32
std::string b3sum(const fs::path& path) {
  const std::string command = "b3sum --no-names '" + path.string() + "'";
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run b3sum");
  char line[128] = {};
  if (!std::fgets(line, sizeof line, pipe.get())) throw std::runtime_error("no b3sum output");
  return std::string(line, 64);
}
#endif

// Every file under `folder` of `root` (the root itself when empty): its path relative to the root,
// to its bytes.
std::map<std::string, std::string> files_under(const fs::path& root, const fs::path& folder = {}) {
  std::map<std::string, std::string> files;
  if (!fs::is_directory(root / folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

// Every file under the store's chunks folder: relative path to bytes.
std::map<std::string, std::string> store_objects(const fs::path& store) {
  return files_under(store, "chunks");
}

// The pack index lists every small chunk object of the release exactly once, each range in its
// pack holds that object's bytes, and no larger object is packed. Returns the index.
detail::PackIndex expect_packs_hold(const fs::path& store, const Manifest& manifest) {
  auto index = detail::parse_pack_index(read_file(store / "linux/packs.idx"));
  EXPECT_TRUE(index) << index.error().to_string();
  if (!index) return {};
  std::map<std::string, const detail::PackEntry*> by_hash;
  for (const auto& entry : index->entries) by_hash[detail::to_hex(entry.chunk.data())] = &entry;
  std::map<std::string, std::string> packs;
  for (const auto& pack : index->packs) {
    const std::string bytes = read_file(store / detail::pack_path(pack.digest));
    EXPECT_EQ(bytes.size(), pack.size);
    EXPECT_EQ(blake3_hex(bytes), detail::to_hex(pack.digest.data()));
    packs[detail::pack_path(pack.digest)] = bytes;
  }
  std::set<std::string> small;
  for (const auto& file : manifest.files) {
    for (const auto& chunk : file.chunks) {
      const std::string object = read_file(store / "chunks" / chunk.hash.substr(0, 2) / chunk.hash);
      auto it = by_hash.find(chunk.hash);
      if (object.size() > (256u << 10)) {
        EXPECT_EQ(it, by_hash.end()) << chunk.hash;
        continue;
      }
      small.insert(chunk.hash);
      if (it == by_hash.end()) {
        ADD_FAILURE() << "not packed: " << chunk.hash;
        continue;
      }
      const auto& entry = *it->second;
      const std::string& pack = packs[detail::pack_path(index->packs[entry.pack].digest)];
      EXPECT_EQ(pack.substr(entry.offset, entry.length), object) << chunk.hash;
    }
  }
  EXPECT_EQ(index->entries.size(), small.size());
  return *index;
}

Manifest read_latest(const fs::path& store, std::string_view platform = "linux") {
  auto manifest = parse_manifest(read_file(store / platform / "latest.json"));
  if (!manifest) throw std::runtime_error("latest.json: " + manifest.error().to_string());
  return *manifest;
}

// Executable for its owner only: one executable bit is enough to count.
void make_executable(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
}

// Random blocks interleaved with text, so that chunks compress to different degrees.
// The bytes of one gzip member, decoded by zlib (not by the code under test).
std::string gunzip(const std::string& packed) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  char buffer[1 << 16];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END || stream.avail_in != 0) throw std::runtime_error("not one gzip member");
  return out;
}

std::string mixed_bytes(std::size_t size, std::uint64_t seed) {
  std::string out;
  std::uint64_t block = 0;
  while (out.size() < size) {
    if (block % 3 == 2) {
      for (int i = 0; i < 700; ++i) out += "wren sagas level " + std::to_string(i * block) + "\n";
    } else {
      out += random_bytes(37'000 + block * 101, seed + block);
    }
    ++block;
  }
  out.resize(size);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Chunker

TEST(ChunkerTest, LengthsStayWithinBoundsForAnyContent) {
  const Chunker chunker(8192);
  ASSERT_EQ(chunker.min_size(), 2048u);
  ASSERT_EQ(chunker.max_size(), 32768u);
  const std::string text = [] {
    std::string s;
    while (s.size() < 600'000) s += "the same line again and again\n";
    return s;
  }();
  const std::vector<std::pair<std::string_view, std::string>> inputs = {
      {"random", random_bytes(1'500'000, 7)},
      {"zeros", std::string(500'000, '\0')},
      {"repeated text", text},
      {"shorter than the minimum", random_bytes(1000, 8)},
      {"one byte", "x"},
  };
  for (const auto& [name, data] : inputs) {
    SCOPED_TRACE(name);
    const auto lengths = split(chunker, as_bytes(data));
    std::size_t total = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_LE(lengths[i], chunker.max_size());
      if (i + 1 < lengths.size()) {
        EXPECT_GE(lengths[i], chunker.min_size());
      }
      EXPECT_GT(lengths[i], 0u);
      total += lengths[i];
    }
    EXPECT_EQ(total, data.size());
  }
  // On random data the lengths centre on the average.
  const auto lengths = split(chunker, as_bytes(inputs[0].second));
  const double mean = 1'500'000.0 / static_cast<double>(lengths.size());
  EXPECT_GT(mean, 8192 * 0.6);
  EXPECT_LT(mean, 8192 * 1.6);
}

TEST(ChunkerTest, InsertionChangesOnlyNearbyChunks) {
  const Chunker chunker(8192);
  const std::string original = random_bytes(2'000'000, 11);
  std::string edited = original;
  constexpr std::size_t kAt = 700'000;
  edited.insert(kAt, "12345");

  auto pieces = [&](const std::string& data) {
    std::vector<std::string_view> out;
    std::size_t offset = 0;
    for (auto len : split(chunker, as_bytes(data))) {
      out.push_back(std::string_view(data).substr(offset, len));
      offset += len;
    }
    return out;
  };
  const auto before = pieces(original);
  const auto after = pieces(edited);
  const std::set<std::string_view> old_set(before.begin(), before.end());
  std::size_t changed = 0;
  std::size_t offset = 0;
  for (auto piece : after) {
    if (!old_set.contains(piece)) {
      ++changed;
      // Only chunks near the insertion differ.
      EXPECT_LT(offset, kAt + 5 + 4 * chunker.max_size());
      EXPECT_GT(offset + piece.size() + 4 * chunker.max_size(), kAt);
    }
    offset += piece.size();
  }
  EXPECT_GE(changed, 1u);
  EXPECT_LE(changed, 3u);
}

// ---------------------------------------------------------------------------------------------
// Publisher

class PublishTest : public ::testing::Test {
 protected:
  PublishOptions options_for(const fs::path& store) const {
    PublishOptions options;
    options.input = build_.path();
    options.output = store;
    options.version = "1.0.0";
    options.launch = "bin/game";
    options.platform = "linux";
    options.level = 3;
    options.chunk_size = 64 << 10;
    return options;
  }

  PublishSummary publish_ok(const PublishOptions& options) {
    auto summary = publish(options);
    if (!summary) throw std::runtime_error("publish failed: " + summary.error().to_string());
    return *summary;
  }

  TempDir build_;
  TempDir stores_;
};

TEST_F(PublishTest, StoreRebuildsTheBuildExactly) {
  const std::string big = mixed_bytes(5 * 1024 * 1024 + 123, 1);
  const std::string game = random_bytes(200'000, 2);
  write_file(build_ / "readme.txt", "Wren Sagas\n");
  write_file(build_ / "empty.dat", "");
  write_file(build_ / "bin/game", game);
  make_executable(build_ / "bin/game");
  write_file(build_ / "data/big.pak", big);
  write_file(build_ / "data/same-as-game.bin", game);
  // A repeating pattern gives identical chunks next to each other, stored at the same time.
  std::string repeated;
  for (int i = 0; i < 24; ++i) repeated += game.substr(0, 90'000);
  write_file(build_ / "data/repeated.bin", repeated);
  write_file(build_ / ".wren/installed.json", "{}");
  // The store lies inside the build and must not publish itself.
  const fs::path store = build_ / "store";

  std::vector<std::string> notes;
  auto published =
      publish(options_for(store), [&](std::string_view line) { notes.emplace_back(line); });
  ASSERT_TRUE(published) << published.error().to_string();
  EXPECT_FALSE(notes.empty());
  const PublishSummary summary = *published;

  const std::string latest_text = read_file(store / "linux/latest.json");
  const Manifest manifest = read_latest(store);
  EXPECT_EQ(serialize_manifest(manifest), latest_text);
  EXPECT_EQ(gunzip(read_file(store / "linux/latest.json.gz")), latest_text);
  EXPECT_EQ(manifest.version, "1.0.0");
  EXPECT_EQ(manifest.platform, "linux");
  EXPECT_EQ(manifest.launch, "bin/game");

  std::vector<std::string> paths;
  for (const auto& file : manifest.files) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"bin/game", "data/big.pak", "data/repeated.bin",
                                             "data/same-as-game.bin", "empty.dat", "readme.txt"}));

  const auto objects = store_objects(store);
  std::set<std::string> distinct;
  std::uint64_t refs = 0;
  std::uint64_t bytes = 0;
  const TempDir assembled;
  for (const auto& file : manifest.files) {
    SCOPED_TRACE(file.path);
#ifndef _WIN32  // no executable bits on Windows, and b3sum is a Linux program
    EXPECT_EQ(file.exec, file.path == "bin/game");
    EXPECT_EQ(file.hash, b3sum(build_ / file.path));
#endif
    std::string content;
    for (std::size_t i = 0; i < file.chunks.size(); ++i) {
      const Chunk& chunk = file.chunks[i];
      const std::string name = "chunks/" + chunk.hash.substr(0, 2) + "/" + chunk.hash;
      auto object = objects.find(name);
      ASSERT_NE(object, objects.end()) << name;
      EXPECT_EQ(chunk.packed, object->second.size());
      EXPECT_EQ(ZSTD_findFrameCompressedSize(object->second.data(), object->second.size()),
                object->second.size())
          << "one frame";
      EXPECT_EQ(ZSTD_getFrameContentSize(object->second.data(), object->second.size()), chunk.size);
      const std::string unpacked = decode_object(object->second);
      EXPECT_EQ(unpacked.size(), chunk.size);
      EXPECT_EQ(blake3_hex(unpacked), chunk.hash);
      if (i + 1 < file.chunks.size()) {
        EXPECT_GE(chunk.size, 16u << 10);
        EXPECT_LE(chunk.size, 256u << 10);
      }
      content += unpacked;
      distinct.insert(chunk.hash);
      ++refs;
    }
    write_file(assembled / file.path, content);
    EXPECT_EQ(file.size, content.size());
    EXPECT_EQ(read_file(assembled / file.path), read_file(build_ / file.path));
    bytes += file.size;
  }

  const auto& empty = manifest.files[4];
  EXPECT_EQ(empty.size, 0u);
  EXPECT_TRUE(empty.chunks.empty());
  EXPECT_EQ(empty.hash, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_GT(manifest.files[1].chunks.size(), 40u);
  EXPECT_EQ(manifest.files[0].chunks, manifest.files[3].chunks);

  // Each distinct chunk is stored once, under its own name, with nothing else left behind.
  EXPECT_EQ(objects.size(), distinct.size());
  std::uint64_t packed_total = 0;
  for (const auto& [name, body] : objects) {
    const std::string hash = name.substr(name.rfind('/') + 1);
    EXPECT_TRUE(detail::is_hex_digest(hash)) << name;
    EXPECT_EQ(name, "chunks/" + hash.substr(0, 2) + "/" + hash);
    packed_total += body.size();
  }
  std::vector<fs::path> listed(fs::directory_iterator(store / "linux"), fs::directory_iterator{});
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<fs::path>{store / "linux/latest.json",
                                           store / "linux/latest.json.gz",
                                           store / "linux/packs.idx", store / "linux/releases"}));
  expect_packs_hold(store, manifest);
  EXPECT_EQ(summary.files, 6u);
  EXPECT_EQ(summary.bytes, bytes);
  EXPECT_EQ(summary.chunks, refs);
  EXPECT_LT(distinct.size(), refs);
  EXPECT_EQ(summary.new_chunks, distinct.size());
  EXPECT_EQ(summary.added_bytes, packed_total);

  // Now that the store exists inside the build, publishing again must still leave it out.
  auto again = publish(options_for(store));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->files, 6u);
  EXPECT_EQ(again->new_chunks, 0u);
  EXPECT_EQ(read_file(store / "linux/latest.json"), latest_text);
}

TEST_F(PublishTest, SameBuildGivesSameStoreAndRepublishingAddsNothing) {
  write_file(build_ / "bin/game", random_bytes(300'000, 3));
  make_executable(build_ / "bin/game");
  write_file(build_ / "data/a.pak", mixed_bytes(900'000, 4));
  write_file(build_ / "data/b.txt", "text");
  const fs::path first = stores_ / "first";
  const fs::path second = stores_ / "second";
  publish_ok(options_for(first));
  publish_ok(options_for(second));
  EXPECT_EQ(read_file(first / "linux/latest.json"), read_file(second / "linux/latest.json"));
  const auto objects = store_objects(first);
  EXPECT_EQ(objects, store_objects(second));

  const auto again = publish_ok(options_for(first));
  EXPECT_EQ(again.new_chunks, 0u);
  EXPECT_EQ(again.added_bytes, 0u);
  EXPECT_GT(again.chunks, 0u);
  EXPECT_EQ(read_file(first / "linux/latest.json"), read_file(second / "linux/latest.json"));
  EXPECT_EQ(store_objects(first), objects);
}

// What belongs to a manifest lies under the digest of its bytes: its pack index (one zstd frame
// that states its length), its signature and its copy. Those files never change once written; a
// release published again only becomes the most recent one, and a rollback to it is signed anew.
TEST_F(PublishTest, ReleasesFolderHoldsEachManifestsFilesUnderItsDigest) {
  write_file(build_ / "bin/game", random_bytes(300'000, 3));
  make_executable(build_ / "bin/game");
  write_file(build_ / "data/a.txt", "a");
  const fs::path store = stores_ / "store";
  auto options = options_for(store);
  int signatures = 0;
  options.sign = [&](std::string_view manifest, std::string_view comment) -> Result<std::string> {
    ++signatures;
    return "signature " + std::to_string(signatures) + " of " + blake3_hex(manifest) + "\n" +
           std::string(comment) + "\n";
  };
  const auto release_file = [&](const std::string& digest, const char* suffix) {
    return store / "linux/releases" / (digest + suffix);
  };
  // The current release's files under its digest, which it gives.
  const auto expect_current = [&]() {
    const std::string latest = read_file(store / "linux/latest.json");
    const std::string digest = blake3_hex(latest);
    EXPECT_EQ(read_file(release_file(digest, ".json.gz")),
              read_file(store / "linux/latest.json.gz"));
    EXPECT_EQ(gunzip(read_file(release_file(digest, ".json.gz"))), latest);
    const std::string index = read_file(store / "linux/packs.idx");
    const std::string packed = read_file(release_file(digest, ".packs.zst"));
    EXPECT_EQ(ZSTD_findFrameCompressedSize(packed.data(), packed.size()), packed.size());
    EXPECT_EQ(ZSTD_getFrameContentSize(packed.data(), packed.size()), index.size());
    EXPECT_EQ(decode_object(packed), index);
    const std::string signature = read_file(release_file(digest, ".minisig"));
    EXPECT_EQ(signature, read_file(store / "linux/latest.json.minisig"));
    EXPECT_NE(signature.find(" of " + digest), std::string::npos);
    return digest;
  };
  // Every file of the store, and their times set back an hour.
  const auto age_store = [&]() {
    const auto files = files_under(store);
    for (const auto& [rel, bytes] : files) {
      fs::last_write_time(store / rel, fs::last_write_time(store / rel) - std::chrono::hours(1));
    }
    return files;
  };
  const auto is_fresh = [&](const fs::path& path) {
    return fs::last_write_time(path) > fs::file_time_type::clock::now() - std::chrono::minutes(30);
  };

  publish_ok(options);
  const std::string first = expect_current();
  EXPECT_EQ(files_under(store, "linux/releases").size(), 3u);
  const auto first_files = files_under(store, "linux/releases");

  // Published again: nothing is written, and the copy is marked as the latest published.
  const auto before = age_store();
  publish_ok(options);
  EXPECT_EQ(files_under(store), before);
  EXPECT_EQ(signatures, 1);
  for (const auto& [rel, bytes] : before) {
    EXPECT_EQ(is_fresh(store / rel), rel == "linux/releases/" + first + ".json.gz") << rel;
  }

  // A pack index under the digest that does not read any more is written again.
  write_file(release_file(first, ".packs.zst"), "damaged");
  publish_ok(options);
  EXPECT_EQ(expect_current(), first);
  EXPECT_EQ(files_under(store), before);

  // A new release adds its own files; the first's stay as they were.
  fs::remove(build_ / "data/a.txt");
  write_file(build_ / "data/b.txt", "b");
  options.version = "1.1.0";
  publish_ok(options);
  const std::string second = expect_current();
  EXPECT_NE(second, first);
  EXPECT_EQ(files_under(store, "linux/releases").size(), 6u);
  for (const auto& [rel, bytes] : first_files) EXPECT_EQ(read_file(store / rel), bytes) << rel;

  // Back to the first build: the same manifest, signed anew so that it is newer than the second's,
  // with the pack index it had (packs.idx the same as the one under its digest).
  fs::remove(build_ / "data/b.txt");
  write_file(build_ / "data/a.txt", "a");
  options.version = "1.0.0";
  options.allow_downgrade = true;
  age_store();
  publish_ok(options);
  EXPECT_EQ(expect_current(), first);
  EXPECT_EQ(signatures, 3);
  EXPECT_NE(read_file(release_file(first, ".minisig")),
            first_files.at("linux/releases/" + first + ".minisig"));
  EXPECT_TRUE(is_fresh(release_file(first, ".json.gz")));
  EXPECT_FALSE(is_fresh(release_file(second, ".json.gz")));

  // A store from before the releases folder: the next publish first keeps a copy of its current
  // release, as published when its latest.json was.
  fs::remove_all(store / "linux/releases");
  const std::string old_gz = read_file(store / "linux/latest.json.gz");
  const auto old_time = fs::last_write_time(store / "linux/latest.json");
  write_file(build_ / "data/c.txt", "c");
  options.version = "1.2.0";
  options.allow_downgrade = false;
  publish_ok(options);
  const std::string third = expect_current();
  EXPECT_EQ(read_file(release_file(first, ".json.gz")), old_gz);
  EXPECT_EQ(fs::last_write_time(release_file(first, ".json.gz")), old_time);
  EXPECT_EQ(files_under(store, "linux/releases").size(), 4u);
}

TEST_F(PublishTest, SmallInsertionReusesMostChunks) {
  const std::string big = random_bytes(4 * 1024 * 1024, 5);
  write_file(build_ / "bin/game", "#!/bin/sh\n");
  make_executable(build_ / "bin/game");
  write_file(build_ / "data/big.pak", big);
  const fs::path store = stores_ / "store";
  const auto first = publish_ok(options_for(store));

  std::string edited = big;
  edited.insert(10'000, "inserted");
  write_file(build_ / "data/big.pak", edited);
  auto options = options_for(store);
  options.version = "1.0.1";
  const auto second = publish_ok(options);

  EXPECT_GT(second.chunks, 40u);
  EXPECT_GE(second.new_chunks, 1u);
  EXPECT_LT(second.new_chunks * 5, second.chunks) << "more than 80% of the chunks are reused";
  EXPECT_EQ(store_objects(store).size(), first.new_chunks + second.new_chunks);
  const Manifest manifest = read_latest(store);
  EXPECT_EQ(manifest.version, "1.0.1");
  EXPECT_EQ(manifest.files[1].hash, blake3_hex(edited));
}

// A second release packs only its new small objects, keeps the first release's packs, and the
// engine installs it from the store through range requests.
TEST_F(PublishTest, LaterReleasesPackOnlyNewObjectsAndInstallThroughRanges) {
  for (int i = 0; i < 60; ++i) {
    write_file(build_ / ("assets/a" + std::to_string(i) + ".bin"),
               random_bytes(500 + 37 * static_cast<std::size_t>(i), 100 + i));
  }
  write_file(build_ / "bin/game", random_bytes(900'000, 7));
  make_executable(build_ / "bin/game");
  const fs::path store = stores_ / "store";
  publish_ok(options_for(store));
  const detail::PackIndex first = expect_packs_hold(store, read_latest(store));
  ASSERT_FALSE(first.packs.empty());

  for (int i = 0; i < 5; ++i) {
    write_file(build_ / ("assets/new" + std::to_string(i) + ".bin"), random_bytes(800, 300 + i));
  }
  auto second_options = options_for(store);
  second_options.version = "1.1.0";
  publish_ok(second_options);
  const Manifest second_manifest = read_latest(store);
  const detail::PackIndex second = expect_packs_hold(store, second_manifest);
  for (const auto& pack : first.packs) {
    EXPECT_TRUE(std::any_of(second.packs.begin(), second.packs.end(), [&](const auto& p) {
      return p.digest == pack.digest && p.size == pack.size;
    }));
  }
  ASSERT_EQ(second.packs.size(), first.packs.size() + 1);
  std::uint64_t fresh = 0;
  for (const auto& entry : second.entries) {
    fresh += second.packs[entry.pack].digest != first.packs[0].digest;
  }
  EXPECT_EQ(fresh, 5u);

  // Served as it is, the store installs with ranges and without single objects.
  testing::TestServer server;
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    if (entry.is_regular_file()) {
      server.put("/" + fs::relative(entry.path(), store).generic_string(), read_file(entry.path()));
    }
  }
  const TempDir game;
  const Patcher patcher(game.path(), server.url());
  auto manifest = fetch_manifest(patcher, "linux");
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  const Plan plan = survey(patcher, *manifest, false, {});
  ASSERT_TRUE(apply(patcher, *manifest, plan, {}, "linux"));
  int singles = 0;
  int ranges = 0;
  for (const auto& r : server.requests()) {
    singles += r.path.starts_with("/chunks/");
    ranges += r.path.starts_with("/packs/");
  }
  // Only the game's large chunks come singly.
  int large = 0;
  for (const auto& chunk : manifest->files[0].chunks) large += chunk.packed > (256u << 10);
  EXPECT_EQ(singles, large);
  EXPECT_EQ(ranges, 2);
  for (const auto& file : manifest->files) {
    EXPECT_EQ(read_file(game / file.path), read_file(build_ / file.path)) << file.path;
  }
}

TEST_F(PublishTest, RefusedInputLeavesTheStoreAsItWas) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& build, const fs::path& store, PublishOptions&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const fs::path& build, const fs::path&, PublishOptions&) {
         fs::create_symlink("../readme.txt", build / "data/link");
       },
       "data/link is a symbolic link; links are not published"},
#ifndef _WIN32  // Windows has no named pipes in the file system
      {"fifo",
       [](const fs::path& build, const fs::path&, PublishOptions&) {
         ASSERT_EQ(mkfifo((build / "data/pipe").c_str(), 0644), 0);
       },
       "data/pipe is a fifo; only regular files and folders are published"},
#endif
      {"launch missing",
       [](const fs::path&, const fs::path&, PublishOptions& o) { o.launch = "bin/missing"; },
       "the launch program bin/missing is not a file of the build"},
      {"launch is a folder",
       [](const fs::path&, const fs::path&, PublishOptions& o) { o.launch = "bin"; },
       "the launch program bin is not a file of the build"},
      {"empty version", [](const fs::path&, const fs::path&, PublishOptions& o) { o.version = ""; },
       "the version must not be empty"},
      {"version that cannot be ordered",
       [](const fs::path&, const fs::path&, PublishOptions& o) { o.version = "hello world"; },
       "version \"hello world\" is not a release version: a version is numbers separated by "
       "dots, such as 1.2.0"},
      {"version below the store's",
       [](const fs::path&, const fs::path&, PublishOptions& o) { o.version = "0.9"; },
       "version 0.9 is lower than the store's current release 1.0.0"},
      {"pre-release of the store's version",
       [](const fs::path&, const fs::path&, PublishOptions& o) { o.version = "1.0.0-rc.1"; },
       "version 1.0.0-rc.1 is lower than the store's current release 1.0.0"},
      {"same version, other contents",
       [](const fs::path& build, const fs::path&, PublishOptions& o) {
         fs::remove(build / "readme.txt");
         o.version = "1.0";  // the same version as 1.0.0
       },
       "version 1.0 is already the store's current release"},
      {"store's version cannot be ordered",
       [](const fs::path&, const fs::path& store, PublishOptions& o) {
         std::string text = read_file(store / "linux/latest.json");
         text.replace(text.find("\"1.0.0\""), 7, "\"beta\"");
         write_file(store / "linux/latest.json", text);
         o.version = "2.0.0";
       },
       "has version \"beta\", which cannot be compared with 2.0.0; pass --allow-downgrade"},
#ifndef _WIN32  // Windows files have no executable bit
      {"launch not executable",
       [](const fs::path& build, const fs::path&, PublishOptions& o) {
         fs::permissions(build / "bin/game", fs::perms::all, fs::perm_options::remove);
         fs::permissions(build / "bin/game", fs::perms::owner_read, fs::perm_options::add);
         o.version = "1.1.0";
       },
       "the launch program bin/game is not executable"},
#endif
      {"platform outside the store",
       [](const fs::path&, const fs::path&, PublishOptions& o) { o.platform = "../linux"; },
       "platform \"../linux\" is not a plain folder name"},
      {"missing build folder",
       [](const fs::path& build, const fs::path&, PublishOptions& o) { o.input = build / "nope"; },
       "does not exist"},
      {"unsafe name",
       [](const fs::path& build, const fs::path&, PublishOptions&) {
         write_file(build / "data/x\\..\\..\\y", "z");
       },
       "data/x\\..\\..\\y is not a safe path for a release"},
      {"name not UTF-8",
       [](const fs::path& build, const fs::path&, PublishOptions&) {
         write_file(build / "bad\xff.txt", "z");
       },
       "bad\xff.txt is not a valid UTF-8 name"},
      {"store cannot take new objects",
       [](const fs::path& build, const fs::path& store, PublishOptions&) {
         write_file(build / "data/new.bin", random_bytes(1000, 9));
         fs::rename(store / "chunks", store / "chunks-moved");
         write_file(store / "chunks", "not a folder");
       },
       "writing chunk object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "symbolic link" && !wrenpatch::testing::can_make_symlinks()) {
      std::cout << "case \"symbolic link\" skipped: this system does not let the tests make "
                   "symbolic links\n";
      continue;
    }
    // Windows names: a backslash separates folders, and names are UTF-16, so neither case can
    // be made there.
    if ((c.name == "unsafe name" || c.name == "name not UTF-8") &&
        fs::path("x\\y").has_parent_path()) {
      std::cout << "case \"" << c.name << "\" skipped: no file name here can be made that way\n";
      continue;
    }
    const TempDir build;
    const TempDir store;
    write_file(build / "readme.txt", "hello");
    write_file(build / "bin/game", random_bytes(5000, 1));
    make_executable(build / "bin/game");
    write_file(build / "data/a.pak", random_bytes(70'000, 2));
    PublishOptions options;
    options.input = build.path();
    options.output = store.path();
    options.version = "1.0.0";
    options.launch = "bin/game";
    options.platform = "linux";
    options.chunk_size = 16 << 10;  // default level 19
    ASSERT_TRUE(publish(options));
    const std::string index = read_file(store / "linux/packs.idx");
    c.change(build.path(), store.path(), options);
    const auto objects = store_objects(store.path());
    const std::string latest_now = read_file(store / "linux/latest.json");
    const std::string latest_gz_now = read_file(store / "linux/latest.json.gz");
    const auto releases_now = files_under(store.path(), "linux/releases");

    auto result = publish(options);
    EXPECT_FALSE(result);
    if (result) continue;  // the other cases still run
    EXPECT_NE(result.error().to_string().find(c.error), std::string::npos)
        << result.error().to_string();
    EXPECT_EQ(read_file(store / "linux/latest.json"), latest_now);
    EXPECT_EQ(store_objects(store.path()), objects);
    EXPECT_EQ(read_file(store / "linux/packs.idx"), index);
    EXPECT_EQ(read_file(store / "linux/latest.json.gz"), latest_gz_now);
    EXPECT_EQ(files_under(store.path(), "linux/releases"), releases_now);
    EXPECT_EQ(std::distance(fs::directory_iterator(store / "linux"), fs::directory_iterator()), 4);
  }
}

// What can be refused without the build is refused before the build is read: the build here
// holds a fifo, which the scan would refuse, and its refusal never shows.
TEST_F(PublishTest, RefusalsThatNeedNoBuildComeBeforeItIsRead) {
  write_file(build_ / "bin/game", "#!/bin/sh\n");
  make_executable(build_ / "bin/game");
  const fs::path store = stores_ / "store";
  auto base = options_for(store);
  base.version = "1.1.0";
  publish_ok(base);
#ifndef _WIN32
  ASSERT_EQ(mkfifo((build_ / "pipe").c_str(), 0644), 0);
#endif
  const auto signer = [](std::string_view, std::string_view) -> Result<std::string> {
    return std::string("signature");
  };
  struct Case {
    std::string name;
    std::function<void(PublishOptions&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"lower version", [](PublishOptions& o) { o.version = "0.9.0"; },
       "version 0.9.0 is lower than the store's current release 1.1.0"},
      {"version syntax", [](PublishOptions& o) { o.version = "1.2.x"; },
       "version \"1.2.x\" is not a release version"},
      {"launch outside the build", [](PublishOptions& o) { o.launch = "../game"; },
       "the launch program \"../game\" is not a path inside the build"},
      {"platform", [](PublishOptions& o) { o.platform = "a/b"; },
       "platform \"a/b\" is not a plain folder name"},
      {"product of a signed release",
       [&](PublishOptions& o) {
         o.sign = signer;
         o.product = "two\tfields";
       },
       "the product \"two\tfields\" cannot be signed"},
  };
  const auto before = files_under(store);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublishOptions options = base;
    options.version = "1.2.0";
    c.change(options);
    auto checked = check_before_build(options);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().to_string().find(c.error), std::string::npos)
        << checked.error().to_string();
    auto published = publish(options);
    ASSERT_FALSE(published);
    EXPECT_NE(published.error().to_string().find(c.error), std::string::npos)
        << published.error().to_string();
    EXPECT_EQ(published.error().to_string().find("pipe"), std::string::npos);
    EXPECT_EQ(files_under(store), before);
  }
#ifndef _WIN32
  // The options themselves are fine: it is the build that is refused.
  PublishOptions fine = base;
  fine.version = "1.2.0";
  EXPECT_TRUE(check_before_build(fine));
  auto published = publish(fine);
  ASSERT_FALSE(published);
  EXPECT_NE(published.error().to_string().find("pipe is a fifo"), std::string::npos)
      << published.error().to_string();
#endif
}

// A publish waits while another run holds the store's lock, and publishes of two platforms into
// one store at once both succeed.
TEST_F(PublishTest, PublishesIntoOneStoreFollowOneAnother) {
  write_file(build_ / "bin/game", random_bytes(100'000, 8));
  make_executable(build_ / "bin/game");
  const fs::path store = stores_ / "store";
  fs::create_directories(store);
  auto held = platform::FileLock::try_acquire(store / kStoreLockName);
  ASSERT_TRUE(held && *held);

  std::mutex mutex;
  std::condition_variable told;
  bool waiting = false;
  auto options = options_for(store);
  std::thread first([&] {
    auto published = publish(options, [&](std::string_view line) {
      if (line.find("waiting for another publish or prune") == std::string_view::npos) return;
      std::lock_guard lock(mutex);
      waiting = true;
      told.notify_all();
    });
    EXPECT_TRUE(published) << published.error().to_string();
  });
  {
    std::unique_lock lock(mutex);
    told.wait(lock, [&] { return waiting; });
  }
  EXPECT_FALSE(fs::exists(store / "linux"));
  EXPECT_FALSE(fs::exists(store / "chunks"));
  held->reset();
  first.join();
  EXPECT_EQ(read_latest(store).version, "1.0.0");

  std::vector<std::thread> publishes;
  for (const char* platform : {"windows", "macos"}) {
    publishes.emplace_back([&, platform] {
      auto each = options_for(store);
      each.platform = platform;
      auto published = publish(each);
      EXPECT_TRUE(published) << published.error().to_string();
    });
  }
  for (auto& thread : publishes) thread.join();
  EXPECT_EQ(read_latest(store, "windows").platform, "windows");
  EXPECT_EQ(read_latest(store, "macos").platform, "macos");
}

// A build whose manifest would be larger than any client reads is refused before anything is
// written or chunked: three files of 8 TiB (sparse: they take no disk) need at least 786,432
// chunk entries, about 70 MiB of manifest.
TEST_F(PublishTest, BuildWhoseManifestNoClientCouldReadIsRefusedBeforeAnythingIsWritten) {
  const TempDir build;
  const TempDir store;
  write_file(build / "bin/game", random_bytes(5000, 1));
  make_executable(build / "bin/game");
  for (const char* name : {"data/a.pak", "data/b.pak", "data/c.pak"}) {
    write_file(build / name, "");
    std::error_code ec;
    fs::resize_file(build / name, std::uint64_t{8} << 40, ec);
    if (ec) GTEST_SKIP() << "this file system cannot hold an 8 TiB sparse file: " << ec.message();
  }
  PublishOptions options = options_for(store.path());
  options.input = build.path();
  options.launch = "bin/game";
  auto result = publish(options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::regex_match(
      result.error().to_string(),
      std::regex("the manifest of this build would be at least [0-9.]+ MiB \\(4 files\\); "
                 "clients accept at most 64 MiB")))
      << result.error().to_string();
  // Nothing but the store's lock, taken before the build is read.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(store / kStoreLockName));
}

// Versions as studios write them ("1", "1.0", "1.2.0") are ordered like the launcher's; text that
// cannot be ordered is no version.
TEST(ReleaseVersionTest, ShortVersionsOrderLikeFullOnes) {
  using std::strong_ordering;
  const std::vector<std::tuple<std::string, std::string, strong_ordering>> ordered = {
      {"1", "1.0.0", strong_ordering::equal},
      {"1.0", "1.0.0+linux.7", strong_ordering::equal},
      {"1.0", "1.1", strong_ordering::less},
      {"1.9", "1.10", strong_ordering::less},
      {"2", "1.99.99", strong_ordering::greater},
      {"1.0-beta.2", "1.0.0-beta.10", strong_ordering::less},
      {"1.0.0-rc.1", "1.0", strong_ordering::less},
  };
  for (const auto& [a, b, order] : ordered) {
    SCOPED_TRACE(a + " vs " + b);
    EXPECT_TRUE(is_release_version(a));
    EXPECT_TRUE(compare_release_versions(a, b) == order);
    EXPECT_TRUE(compare_release_versions(b, a) == 0 <=> order);
  }
  for (const std::string text : {"hello world", "", "1.2.3.4", "01.0", "1.", ".1", "v1.0", "1.0-",
                                 "1.0+", "1.0 ", "-1", "1.0-beta..1", "1.0-01"}) {
    SCOPED_TRACE("\"" + text + "\"");
    EXPECT_FALSE(is_release_version(text));
    EXPECT_FALSE(compare_release_versions(text, "1.0"));
  }
}

// allow_downgrade lets a studio go back to an earlier release, or replace the current one.
TEST_F(PublishTest, AllowDowngradeReplacesTheCurrentRelease) {
  write_file(build_ / "bin/game", "#!/bin/sh\n");
  make_executable(build_ / "bin/game");
  const fs::path store = stores_ / "store";
  auto options = options_for(store);
  options.version = "2.0";
  publish_ok(options);

  options.version = "1.5";
  ASSERT_FALSE(publish(options));
  options.allow_downgrade = true;
  publish_ok(options);
  EXPECT_EQ(read_latest(store).version, "1.5");

  write_file(build_ / "data/new.txt", "new");
  options.allow_downgrade = false;
  ASSERT_FALSE(publish(options));
  options.allow_downgrade = true;
  publish_ok(options);
  EXPECT_EQ(read_latest(store).files.size(), 2u);

  // Another platform's release is not compared with this one.
  options.allow_downgrade = false;
  options.platform = "windows";
  options.version = "0.1";
  publish_ok(options);
  EXPECT_EQ(read_latest(store, "windows").version, "0.1");
}

}  // namespace
}  // namespace wrenpatch::publisher
