// Power cuts and failing disks at every call of an install, an update (also one with the studio's
// key, whose signature must always be that of the recorded release), a repair, a publish (into an
// empty store, over a release, signed, and over a store from before the releases folder), a prune
// and the launcher's replacement of itself.
//
// This program's file layer records every call that writes, flushes, renames, creates or removes,
// and keeps what is durable (recording_disk.hpp). Each table row runs the operation once to count
// its calls, then once for every call position with that call and all after it lost (a power cut:
// the disk then holds only what was flushed; one more cut comes right after the last call), and
// once for every position with that one call failing with ENOSPC, and with EIO. After each, what
// is on the disk must be sound, and the next run must finish and leave exactly the release; at
// every call the order of durability that crash safety rests on must hold. The engine's rows run
// with the file system flush (syncfs) and without it (the file layer's way for systems that lack
// it). Every position is swept; a row takes a second or a few.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "launcher_updater/updater.hpp"
#include "pack_index.hpp"
#include "prune.hpp"
#include "publish.hpp"
#include "recording_disk.hpp"
#include "release.hpp"
#include "store_layout.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "wrenpatch/apply.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/minisign.hpp"
#include "wrenpatch/patcher.hpp"
#include "wrenpatch/release_signature.hpp"

namespace wrenpatch::testing {
namespace {

// The recorder keeps what is durable itself, so the real disk need not: with the temporary
// folders in memory (tmpfs), the thousands of files that a sweep makes and removes cost little.
[[maybe_unused]] const bool kTempInMemory = [] {
  if (::access("/dev/shm", W_OK) != 0) return false;
  ::setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

constexpr std::size_t kChunk = 64;
constexpr const char* kPlatform = WRENPATCH_PLATFORM_NAME;

// Every file below `root` by '/'-separated relative path, with its bytes; the engine's folder
// left out unless `with_engine`.
std::map<std::string, std::string> files_below(const fs::path& root, bool with_engine = false) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (!with_engine && (rel == ".wren" || rel.starts_with(".wren/"))) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = read_file(it->path());
  }
  return out;
}

// The file at `path`, or every file below it when it is a folder.
std::vector<fs::path> files_at(const fs::path& path) {
  if (!fs::is_directory(path)) return {path};
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    if (entry.is_regular_file()) found.push_back(entry.path());
  }
  return found;
}

std::map<std::string, std::string> as_map(const std::vector<ReleaseFile>& files) {
  std::map<std::string, std::string> out;
  for (const auto& file : files) out[file.path] = file.content;
  return out;
}

std::string text_of(const Error& error) { return error.to_string(); }

std::string read_if_there(const fs::path& path) { return fs::exists(path) ? read_file(path) : ""; }

// The version that the signature file `text` names, or nothing when it is none.
std::optional<std::string> signed_version(const std::string& text) {
  auto signature = minisign::decode_signature_file(text);
  if (!signature) return std::nullopt;
  auto release = parse_signed_release_comment(signature->trusted_comment);
  if (!release) return std::nullopt;
  return release->version;
}

enum class Fault { none, power_cut, no_space, io_error };

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::none:
      return "no fault";
    case Fault::power_cut:
      return "power cut";
    case Fault::no_space:
      return "ENOSPC";
    case Fault::io_error:
      return "EIO";
  }
  return "?";
}

int fault_errno(Fault fault) { return fault == Fault::no_space ? ENOSPC : EIO; }

// Arms the disk for one run: a fault at `position`, or none.
void arm(Fault fault, std::size_t position) {
  RecordingDisk& disk = RecordingDisk::get();
  if (fault == Fault::power_cut) disk.cut_at(position);
  if (fault == Fault::no_space || fault == Fault::io_error) {
    disk.fail_at(position, fault_errno(fault));
  }
}

// ------------------------------------------------------------------------------------------------
// The engine: install, update, repair.

// v1 -> v2 changes one file in place at the same size, one at another size, keeps one, removes
// one, adds one in a new folder (whose first chunk the removed file holds) and an empty file.
const std::vector<ReleaseFile> kV1 = {
    {"bin/game", random_bytes(150, 1), true},
    {"data/a.bin", random_bytes(200, 2)},
    {"data/b.bin", random_bytes(100, 3)},
    {"data/old.bin", random_bytes(90, 4)},
    {"readme.txt", "hello"},
};
const std::vector<ReleaseFile> kV2 = {
    {"bin/game", random_bytes(170, 11), true},
    {"data/a.bin", random_bytes(200, 2)},
    {"data/b.bin", random_bytes(100, 13)},
    {"empty", ""},
    {"levels/one/l1.bin", random_bytes(90, 4).substr(0, kChunk) + random_bytes(120, 14)},
    {"readme.txt", "hello again"},
};

// v2 -> v3 only removes a file: nothing is staged, so nothing but the marker's own flush makes it
// durable before the removal.
std::vector<ReleaseFile> v3_files() {
  std::vector<ReleaseFile> files = kV2;
  std::erase_if(files, [](const ReleaseFile& file) { return file.path == "readme.txt"; });
  return files;
}

// signed_update is the update with the studio's key: the new release's signature is kept pending
// until its record is durable, then moved onto the kept one.
enum class Job { install, update, repair, prune, signed_update };

const char* job_name(Job job) {
  switch (job) {
    case Job::install:
      return "install";
    case Job::update:
      return "update";
    case Job::repair:
      return "repair";
    case Job::prune:
      return "prune";
    case Job::signed_update:
      return "signed_update";
  }
  return "?";
}

class EngineUnderFaults {
 public:
  explicit EngineUnderFaults(Job job) : job_(job) {
    if (job == Job::signed_update) make_key();
    v1_ = make_release("1.0", kV1, kChunk, &server_, "bin/game");
    v2_ = make_release("2.0", kV2, kChunk, &server_, "bin/game");
    wanted_files_ = job == Job::prune ? v3_files() : kV2;
    target_ =
        job == Job::prune ? make_release("3.0", wanted_files_, kChunk, &server_, "bin/game") : v2_;
    wanted_ = as_map(wanted_files_);
    // The folder that every run starts from.
    if (job != Job::install) {
      serve(job == Job::update || job == Job::signed_update ? v1_ : v2_);
      auto installed = run(template_dir(), false);
      EXPECT_TRUE(installed) << text_of(installed.error().error);
    }
    if (job == Job::repair) {
      std::string damaged = read_file(template_dir() / "data/b.bin");
      damaged[10] ^= 0x5a;
      write_file(template_dir() / "data/b.bin", damaged);
      fs::remove(template_dir() / "readme.txt");
    }
    fs::create_directories(template_dir());
    before_ = files_below(template_dir());
    if (fs::exists(template_dir() / ".wren/installed.json")) {
      before_record_ = read_file(template_dir() / ".wren/installed.json");
    }
    serve(target_);
  }

  fs::path template_dir() const { return tmp_ / "template"; }

  std::expected<std::string, UpdateError> run(const fs::path& game, bool repair) {
    Patcher patcher(game, server_.url(), {.clock = &clock_, .content_pubkey = pubkey_});
    return update(patcher, kPlatform, repair, nullptr);
  }

  // A key pair of the minisign tool's, for the signed job.
  void make_key() {
    const fs::path keys = tmp_ / "keys";
    fs::create_directories(keys);
    const CommandRun made = run_command("minisign -G -W -f -p '" + (keys / "k.pub").string() +
                                        "' -s '" + (keys / "k.key").string() + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    pubkey_ = run_command("base64 -w0 '" + (keys / "k.pub").string() + "'").output;
  }

  // Serves `release`'s manifest, and with a key its signature.
  void serve(const Manifest& release) {
    serve_manifest(server_, release, kPlatform);
    if (pubkey_.empty()) return;
    const fs::path keys = tmp_ / "keys";
    write_file(keys / "latest.json", serialize_manifest(release));
    const std::string comment = "platform:" + std::string(kPlatform) + "\tversion:" +
                                release.version + "\ttime:" + std::to_string(++signed_time_) +
                                "\tproduct:com.wrensagas.launcher\tchannel:live";
    const CommandRun signed_run = run_command(
        "minisign -S -s '" + (keys / "k.key").string() + "' -m '" +
        (keys / "latest.json").string() + "' -t '" + comment + "'");
    ASSERT_EQ(signed_run.status, 0) << signed_run.output;
    server_.put("/" + std::string(kPlatform) + "/latest.json.minisig",
                read_file(keys / "latest.json.minisig"));
  }

  // A fresh copy of the starting folder.
  fs::path fresh_game(const std::string& name) {
    const fs::path game = tmp_ / name;
    fs::remove_all(game);
    fs::copy(template_dir(), game, fs::copy_options::recursive);
    return game;
  }

  // The order that the engine promises, checked before every call: the marker is durable before
  // anything changes in the game, staged bytes are durable before their name moves into the game,
  // and the record is durable before the marker goes.
  RecordingDisk::Check order_check(const fs::path& game_dir) const {
    const fs::path game = fs::weakly_canonical(game_dir);
    const fs::path engine = game / ".wren";
    const fs::path marker = engine / "updating";
    const fs::path record = engine / "installed.json";
    const fs::path kept_signature = engine / "release.minisig";
    return [=](const DiskCall& call) -> std::optional<std::string> {
      RecordingDisk& disk = RecordingDisk::get();
      const auto in_game = [&](const fs::path& path) {
        const std::string rel = path.lexically_normal().lexically_relative(game).generic_string();
        return !rel.empty() && !rel.starts_with("..") && rel != "." && rel != ".wren" &&
               !rel.starts_with(".wren/");
      };
      const fs::path changed = call.op == DiskOp::rename ? call.to : call.path;
      // Bits set again on current files need no marker (nothing else changes for them).
      if (call.op != DiskOp::set_mode && in_game(changed) && !disk.durable_file(marker)) {
        return "the game changes while the marker is not durable";
      }
      if (call.op == DiskOp::rename && in_game(call.to)) {
        for (const fs::path& file : files_at(call.path)) {
          if (disk.durable_bytes_of(file) != read_file(file)) {
            return file.string() + " moves into the game before its bytes are durable";
          }
        }
      }
      if (call.op == DiskOp::rename && call.to.lexically_normal() == kept_signature) {
        const std::optional<std::string> durable = disk.durable_file(record);
        const std::optional<std::string> version =
            durable ? signed_version(read_file(call.path)) : std::nullopt;
        auto manifest = durable ? parse_manifest(*durable) : Result<Manifest>(fail("none"));
        if (!version || !manifest || manifest->version != *version) {
          return "the kept signature is replaced before the record of its release is durable";
        }
      }
      if (call.op == DiskOp::remove && call.path.lexically_normal() == marker) {
        const std::optional<std::string> durable = disk.durable_file(record);
        if (!durable || !fs::exists(record) || *durable != read_file(record)) {
          return "the marker goes before the record is durable";
        }
      }
      return std::nullopt;
    };
  }

  // What a game folder holds between runs (after a cut or a failure): every game file has the
  // bytes it had before or those of the new release, and a record without a marker vouches only
  // for what is there.
  void expect_sound(const fs::path& game, const std::string& where) const {
    const auto now = files_below(game);
    const auto& wanted = wanted_;
    for (const auto& [rel, bytes] : now) {
      const auto old = before_.find(rel);
      const auto fresh = wanted.find(rel);
      EXPECT_TRUE((old != before_.end() && old->second == bytes) ||
                  (fresh != wanted.end() && fresh->second == bytes))
          << where << ": " << rel << " holds bytes that are neither the old nor the new ones";
    }
    // Nothing already installed is lost: a file that both releases have is still there.
    for (const auto& [rel, bytes] : before_) {
      if (wanted.contains(rel)) {
        EXPECT_TRUE(now.contains(rel)) << where << ": " << rel << " is gone";
      }
    }
    if (!pubkey_.empty()) {
      // The signature that counts as the installed one names the release of the record.
      const std::optional<Manifest> record = read_installed(game);
      const std::optional<std::string> pending =
          signed_version(read_if_there(game / ".wren/release.minisig.pending"));
      const std::optional<std::string> kept =
          signed_version(read_if_there(game / ".wren/release.minisig"));
      const std::optional<std::string> counted =
          record && pending == record->version ? pending : kept;
      EXPECT_TRUE(record && counted == record->version)
          << where << ": the kept signature names " << counted.value_or("nothing")
          << ", the record " << (record ? record->version : "nothing");
    }
    if (!fs::exists(game / ".wren/updating")) {
      const std::optional<Manifest> record = read_installed(game);
      if (record) {
        for (const FileEntry& file : record->files) {
          const auto it = now.find(file.path);
          const auto old = before_.find(file.path);
          // A repair starts from damage that the engine did not make, under the record it found.
          const bool untouched =
              read_file(game / ".wren/installed.json") == before_record_ &&
              ((old == before_.end() && it == now.end()) ||
               (old != before_.end() && it != now.end() && old->second == it->second));
          EXPECT_TRUE((it != now.end() && blake3_hex(it->second) == file.hash) || untouched)
              << where << ": the record (" << record->version << ") without a marker vouches for "
              << file.path << ", which the folder does not hold";
        }
      }
    }
  }

  // The next run, without faults: it finishes and leaves exactly the new release, and beside it
  // `kept`, an obsolete file whose removal failed (an update leaves such a file where it is).
  void expect_next_run_converges(const fs::path& game, const std::string& where,
                                 const std::string& kept = {}) {
    RecordingDisk& disk = RecordingDisk::get();
    disk.watch({game}, order_check(game));
    auto next = run(game, job_ == Job::repair);
    disk.stop();
    ASSERT_TRUE(next) << where << ": the next run failed: " << text_of(next.error().error);
    EXPECT_EQ(*next, target_.version) << where;
    for (const auto& wrong : disk.violations()) ADD_FAILURE() << where << ", next run: " << wrong;
    auto wanted = wanted_;
    if (!kept.empty()) wanted[kept] = before_.at(kept);
    EXPECT_EQ(files_below(game), wanted) << where;
    const std::optional<Manifest> record = read_installed(game);
    EXPECT_TRUE(record && *record == target_) << where << ": the record is not the new release";
    for (const auto& rel : files_below(game / ".wren", true)) {
      // The copy of the manifest that the next start asks the server about is kept too.
      EXPECT_TRUE(rel.first == "installed.json" || rel.first == "lock" ||
                  rel.first == "fetched.json" || rel.first == "fetched.meta" ||
                  (!pubkey_.empty() && rel.first == "release.minisig"))
          << where << ": .wren/" << rel.first << " is left over";
    }
    if (!pubkey_.empty()) {
      EXPECT_EQ(signed_version(read_if_there(game / ".wren/release.minisig")), target_.version)
          << where << ": the kept signature is not the new release's";
    }
    EXPECT_EQ(fs::status(game / "bin/game").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec)
        << where;
  }

  // One run with `fault` at `position` and what follows it. Returns the number of calls the run
  // made.
  std::size_t sweep_one(Fault fault, std::size_t position) {
    const std::string where = std::string(job_name(job_)) + ", " + fault_name(fault) + " at call " +
                              std::to_string(position);
    const fs::path game = fresh_game("game");
    RecordingDisk& disk = RecordingDisk::get();
    disk.watch({game}, order_check(game));
    arm(fault, position);
    auto result = run(game, job_ == Job::repair);
    const std::size_t calls = disk.calls();
    const auto log = disk.log();
    for (const auto& wrong : disk.violations()) ADD_FAILURE() << where << ": " << wrong;
    if (fault == Fault::power_cut) {
      disk.restore_durable();
    } else {
      disk.stop();
    }
    if (fault == Fault::none) {
      EXPECT_TRUE(result) << where << ": " << text_of(result.error().error);
    }
    if ((fault == Fault::no_space || fault == Fault::io_error) && !result) {
      // A clear error: the system's own text for what went wrong.
      EXPECT_NE(text_of(result.error().error).find(std::strerror(fault_errno(fault))),
                std::string::npos)
          << where << ": " << text_of(result.error().error);
    }
    if (::testing::Test::HasFailure() && !log.empty()) {
      std::string calls_text;
      for (std::size_t i = 0; i < log.size(); ++i) {
        calls_text += "  " + std::to_string(i) + " " + describe(log[i]) + "\n";
      }
      ADD_FAILURE() << where << ": the calls were\n" << calls_text;
      return 0;
    }
    expect_sound(game, where);
    std::string kept;
    if (fault != Fault::power_cut && result && position < log.size() &&
        log[position].op == DiskOp::remove) {
      const std::string rel = log[position].path.lexically_relative(game).generic_string();
      if (before_.contains(rel) && !wanted_.contains(rel)) kept = rel;
    }
    if (fault != Fault::power_cut && result) {
      // A failure that the engine may pass over (a clean-up, a draft it can do without) leaves a
      // success that is one: the release is in place and recorded.
      auto wanted = wanted_;
      if (!kept.empty()) wanted[kept] = before_.at(kept);
      EXPECT_EQ(files_below(game), wanted) << where << ": the update succeeded";
      const std::optional<Manifest> record = read_installed(game);
      EXPECT_TRUE(record && *record == target_) << where << ": the update succeeded unrecorded";
    }
    expect_next_run_converges(game, where, kept);
    return calls;
  }

  Job job_;
  TempDir tmp_;
  TestServer server_{/*no_delay=*/true};
  FakeClock clock_;
  Manifest v1_, v2_;
  Manifest target_;  // the release that every run installs
  std::vector<ReleaseFile> wanted_files_;
  std::map<std::string, std::string> wanted_;
  std::map<std::string, std::string> before_;
  std::string before_record_;  // the record's bytes before each run, empty when there is none
  std::string pubkey_;         // the content key of the signed job, else empty
  std::uint64_t signed_time_ = 1000;
};

// Each job with the file system flush (syncfs) and without it, where the file layer flushes
// file by file and folder by folder instead.
class EngineFaults : public ::testing::TestWithParam<std::tuple<Job, bool>> {
 protected:
  void SetUp() override { RecordingDisk::get().without_syncfs(!std::get<1>(GetParam())); }
  void TearDown() override { RecordingDisk::get().without_syncfs(false); }
};

TEST_P(EngineFaults, EveryCallPositionConverges) {
  EngineUnderFaults engine(std::get<0>(GetParam()));
  ASSERT_FALSE(HasFailure());
  const std::size_t calls = engine.sweep_one(Fault::none, 0);
  // The hooks must see the engine's calls, or nothing below would test anything.
  ASSERT_GT(calls, 5u);
  // A cut at `calls` comes right after the last call: what the finished run left durable.
  for (std::size_t position = 0; position <= calls && !HasFailure(); ++position) {
    engine.sweep_one(Fault::power_cut, position);
  }
  for (Fault fault : {Fault::no_space, Fault::io_error}) {
    for (std::size_t position = 0; position < calls && !HasFailure(); ++position) {
      engine.sweep_one(fault, position);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, EngineFaults,
                         ::testing::Combine(::testing::Values(Job::install, Job::update,
                                                              Job::repair, Job::prune,
                                                              Job::signed_update),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(job_name(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "" : "_without_syncfs");
                         });

// ------------------------------------------------------------------------------------------------
// The publisher: a store never names an object that is not durable.

std::string gunzip(std::string_view bytes) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// Into an empty store, over a store's release, the same signed, and over a store published before
// the releases folder existed (its current release has no files there).
// One zstd frame that states its length, decoded; empty when it is none.
std::string unzstd(std::string_view bytes) {
  const unsigned long long size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return {};
  std::string out(size, '\0');
  const std::size_t got = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
  return ZSTD_isError(got) || got != size ? std::string() : out;
}

enum class Store { first, next, next_signed, legacy };

const char* store_name(Store store) {
  switch (store) {
    case Store::first:
      return "first";
    case Store::next:
      return "next";
    case Store::next_signed:
      return "next_signed";
    case Store::legacy:
      return "legacy";
  }
  return "?";
}

// A stand-in for a signature: the publisher writes what its signer gives, unread.
std::string signature_of(std::string_view manifest) {
  return "signature of " + blake3_hex(manifest) + "\n";
}

class PublishUnderFaults {
 public:
  explicit PublishUnderFaults(Store kind) : kind_(kind) {
    write_build(tmp_ / "build1", 1);
    write_build(tmp_ / "build2", 2);
    // What a publish without faults makes, to compare with.
    fs::create_directories(reference());
    EXPECT_TRUE(publish(reference(), "1.0", tmp_ / "build1"));
    if (kind != Store::first) {
      fs::copy(reference(), template_dir(), fs::copy_options::recursive);
      if (kind == Store::legacy) {
        for (const fs::path& store : {reference(), template_dir()}) {
          fs::remove_all(store / kPlatform / store_layout::kReleasesFolder);
        }
        old_manifest_ = read_file(template_dir() / store_layout::manifest(kPlatform));
      }
      EXPECT_TRUE(publish(reference(), "2.0", tmp_ / "build2"));
    }
    auto objects = std::make_shared<Objects>();
    for (const auto& [rel, bytes] : files_below(reference() / store_layout::kChunksFolder)) {
      (*objects)[std::string(store_layout::kChunksFolder) + "/" + rel] = bytes;
    }
    objects_ = std::move(objects);
  }

  fs::path reference() const { return tmp_ / "reference"; }
  fs::path template_dir() const { return tmp_ / "template"; }
  const char* version() const { return kind_ == Store::first ? "1.0" : "2.0"; }
  bool is_signed() const { return kind_ == Store::next_signed; }
  fs::path build() const { return tmp_ / (kind_ == Store::first ? "build1" : "build2"); }

  // A game build of small files, cut into chunks of about 256 bytes; the second build changes one
  // file, adds one and keeps the rest.
  static void write_build(const fs::path& dir, int which) {
    write_file(dir / "bin/game", random_bytes(600, 21));
    fs::permissions(dir / "bin/game", fs::perms::owner_exec, fs::perm_options::add);
    write_file(dir / "data/a.bin", random_bytes(450, which == 1 ? 22 : 32));
    write_file(dir / "readme.txt", "a small game");
    if (which == 2) write_file(dir / "levels/l1.bin", random_bytes(300, 33));
  }

  Result<publisher::PublishSummary> publish(const fs::path& store, const char* version,
                                            const fs::path& build) const {
    publisher::PublishOptions options;
    options.input = build;
    options.output = store;
    options.version = version;
    options.launch = "bin/game";
    options.platform = kPlatform;
    options.level = 3;
    options.chunk_size = 256;
    if (kind_ == Store::next_signed) {
      options.sign = [](std::string_view manifest, std::string_view) -> Result<std::string> {
        return signature_of(manifest);
      };
    }
    return publisher::publish(options, nullptr);
  }

  // Every manifest and pack index that a reader could get from the store, now or after a power
  // cut now, names only objects whose bytes and names are durable.
  // The bytes of every chunk object of both releases, as a publish without faults stores them.
  // Objects are the same on every run; this saves the check from reading them again at each call.
  using Objects = std::map<std::string, std::string>;

  RecordingDisk::Check durable_names(const fs::path& store_dir) const {
    const fs::path store = fs::weakly_canonical(store_dir);
    // The objects each manifest text names (empty when it does not parse), worked out once.
    auto named = std::make_shared<std::map<std::string, std::optional<std::vector<std::string>>>>();
    return [store, named, objects = objects_, old = old_manifest_,
            is_signed = is_signed()](const DiskCall&) -> std::optional<std::string> {
      RecordingDisk& disk = RecordingDisk::get();
      const auto durable = [&](const std::string& rel) {
        const fs::path path = store / rel;
        const auto bytes = disk.durable_file(path);
        if (!bytes) return false;
        const auto known = objects->find(rel);
        return known != objects->end() ? *bytes == known->second
                                       : fs::exists(path) && *bytes == read_file(path);
      };
      const auto versions = [&](const std::string& rel) {
        std::vector<std::pair<std::string, std::string>> found;
        if (fs::exists(store / rel)) found.emplace_back("live " + rel, read_file(store / rel));
        if (auto bytes = disk.durable_file(store / rel))
          found.emplace_back("durable " + rel, *bytes);
        return found;
      };
      auto manifests = versions(store_layout::manifest(kPlatform));
      for (auto& [what, bytes] : versions(std::string(kPlatform) + "/latest.json.gz")) {
        manifests.emplace_back(what, gunzip(bytes));
      }
      for (const auto& [what, text] : manifests) {
        auto [it, added] = named->try_emplace(text);
        if (added) {
          if (auto manifest = parse_manifest(text)) {
            it->second.emplace();
            for (const FileEntry& file : manifest->files) {
              for (const Chunk& chunk : file.chunks) {
                it->second->push_back(store_layout::chunk_object(chunk.hash));
              }
            }
          }
        }
        if (!it->second) return what + " does not parse";
        for (const std::string& object : *it->second) {
          if (!durable(object)) return what + " names " + object + ", which is not durable";
        }
        // What a reader fetches next by the manifest's digest is there, and so is all it names.
        if (text == old) continue;
        const std::string digest = blake3_hex(text);
        const std::string index = store_layout::release_pack_index(kPlatform, digest);
        const auto packed = disk.durable_file(store / index);
        if (!packed || !durable(index)) return what + " has no durable " + index;
        auto parsed = detail::parse_pack_index(unzstd(*packed));
        if (!parsed) return index + " does not parse";
        for (const auto& pack : parsed->packs) {
          if (!durable(detail::pack_path(pack.digest))) {
            return index + " names " + detail::pack_path(pack.digest) + ", which is not durable";
          }
        }
        const std::string signature = store_layout::release_signature(kPlatform, digest);
        const auto signed_bytes = disk.durable_file(store / signature);
        if (is_signed && (!signed_bytes || *signed_bytes != signature_of(text) ||
                          !durable(signature))) {
          return what + " has no durable " + signature;
        }
        const std::string copy = store_layout::release_manifest(kPlatform, digest);
        const auto copied = disk.durable_file(store / copy);
        if (!copied || gunzip(*copied) != text || !durable(copy)) {
          return what + " has no durable " + copy;
        }
      }
      for (const auto& [what, bytes] : versions(store_layout::pack_index(kPlatform))) {
        auto index = detail::parse_pack_index(bytes);
        if (!index) return what + " does not parse";
        for (const auto& pack : index->packs) {
          if (!durable(detail::pack_path(pack.digest))) {
            return what + " names " + detail::pack_path(pack.digest) + ", which is not durable";
          }
        }
      }
      return std::nullopt;
    };
  }

  // The next publish, without faults, finishes; the store then offers what a publish without
  // faults offers, and all of it is durable.
  void expect_next_publish_converges(const fs::path& store, const std::string& where) {
    RecordingDisk& disk = RecordingDisk::get();
    const auto check = durable_names(store);
    disk.watch({store}, check);
    auto next = publish(store, version(), build());
    if (auto wrong = check(DiskCall{DiskOp::flush_all, store, {}})) {
      ADD_FAILURE() << where << ", after the next publish: " << *wrong;
    }
    disk.stop();
    ASSERT_TRUE(next) << where << ": the next publish failed: " << next.error().to_string();
    for (const auto& wrong : disk.violations())
      ADD_FAILURE() << where << ", next publish: " << wrong;
    const std::string latest = store_layout::manifest(kPlatform);
    EXPECT_EQ(read_file(store / latest), read_file(reference() / latest)) << where;
    // Which pack holds an object depends on the store's history; the objects packed do not.
    const std::string index = store_layout::pack_index(kPlatform);
    const auto packed = [](const fs::path& path) {
      auto parsed = detail::parse_pack_index(read_file(path));
      std::vector<std::string> objects;
      if (parsed) {
        for (const auto& entry : parsed->entries) {
          objects.emplace_back(entry.chunk.begin(), entry.chunk.end());
        }
      }
      std::sort(objects.begin(), objects.end());
      return objects;
    };
    EXPECT_EQ(packed(store / index), packed(reference() / index)) << where;
    EXPECT_FALSE(packed(store / index).empty()) << where;
    // Every release's files under its digest, as a publish without faults leaves them.
    const auto names = [](const fs::path& root) {
      std::vector<std::string> found;
      const fs::path releases = root / kPlatform / store_layout::kReleasesFolder;
      for (const auto& [rel, bytes] : files_below(releases)) found.push_back(rel);
      return found;
    };
    EXPECT_EQ(names(store), names(reference())) << where;
  }

  std::size_t sweep_one(Fault fault, std::size_t position) {
    const std::string where = std::string(store_name(kind_)) + " publish, " + fault_name(fault) +
                              " at call " + std::to_string(position);
    const fs::path store = tmp_ / "store";
    fs::remove_all(store);
    if (kind_ != Store::first) {
      fs::copy(template_dir(), store, fs::copy_options::recursive);
    } else {
      fs::create_directories(store);
    }
    RecordingDisk& disk = RecordingDisk::get();
    const auto check = durable_names(store);
    disk.watch({store}, check);
    arm(fault, position);
    auto result = publish(store, version(), build());
    if (auto wrong = check(DiskCall{DiskOp::flush_all, store, {}})) {
      ADD_FAILURE() << where << ", after the publish: " << *wrong;
    }
    const std::size_t calls = disk.calls();
    const auto log = disk.log();
    for (const auto& wrong : disk.violations()) ADD_FAILURE() << where << ": " << wrong;
    if (fault == Fault::power_cut) {
      disk.restore_durable();
    } else {
      disk.stop();
    }
    if (fault == Fault::none) {
      EXPECT_TRUE(result) << where << ": " << result.error().to_string();
    }
    if ((fault == Fault::no_space || fault == Fault::io_error) && !result) {
      EXPECT_NE(result.error().to_string().find(std::strerror(fault_errno(fault))),
                std::string::npos)
          << where << ": " << result.error().to_string();
    }
    if (::testing::Test::HasFailure()) {
      std::string calls_text;
      for (std::size_t i = 0; i < log.size(); ++i) {
        calls_text += "  " + std::to_string(i) + " " + describe(log[i]) + "\n";
      }
      ADD_FAILURE() << where << ": the calls were\n" << calls_text;
      return 0;
    }
    if (fault != Fault::power_cut && result) {
      // A publish that succeeds despite the failure has written its release.
      const std::string latest = store_layout::manifest(kPlatform);
      EXPECT_EQ(read_file(store / latest), read_file(reference() / latest))
          << where << ": the publish succeeded";
    }
    expect_next_publish_converges(store, where);
    return calls;
  }

  Store kind_;
  TempDir tmp_;
  std::shared_ptr<const Objects> objects_;
  // The manifest of the legacy store, which has no files under its digest.
  std::string old_manifest_;
};

class PublishFaults : public ::testing::TestWithParam<Store> {};

TEST_P(PublishFaults, EveryCallPositionKeepsTheStoreSound) {
  PublishUnderFaults publish(GetParam());
  ASSERT_FALSE(HasFailure());
  const std::size_t calls = publish.sweep_one(Fault::none, 0);
  ASSERT_GT(calls, 5u);
  // A cut at `calls` comes right after the last call: what the finished run left durable.
  for (std::size_t position = 0; position <= calls && !HasFailure(); ++position) {
    publish.sweep_one(Fault::power_cut, position);
  }
  for (Fault fault : {Fault::no_space, Fault::io_error}) {
    for (std::size_t position = 0; position < calls && !HasFailure(); ++position) {
      publish.sweep_one(fault, position);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, PublishFaults,
                         ::testing::Values(Store::first, Store::next, Store::next_signed,
                                           Store::legacy),
                         [](const auto& info) { return std::string(store_name(info.param)); });

// ------------------------------------------------------------------------------------------------
// The prune of a store (publisher::prune): three releases, two kept.

class PruneUnderFaults {
 public:
  PruneUnderFaults() {
    for (int which = 1; which <= 3; ++which) {
      const fs::path build = tmp_ / ("build" + std::to_string(which));
      write_file(build / "bin/game", random_bytes(600, 21));
      fs::permissions(build / "bin/game", fs::perms::owner_exec, fs::perm_options::add);
      write_file(build / "data/a.bin", random_bytes(900, 50 + static_cast<std::uint64_t>(which)));
      write_file(build / "readme.txt", "release " + std::to_string(which));
      publisher::PublishOptions options;
      options.input = build;
      options.output = template_dir();
      options.version = std::to_string(which) + ".0";
      options.launch = "bin/game";
      options.platform = kPlatform;
      options.level = 3;
      options.chunk_size = 256;
      auto published = publisher::publish(options, nullptr);
      EXPECT_TRUE(published) << published.error().to_string();
      // Published an hour apart, the order the prune keeps them in.
      const std::string copy = store_layout::release_manifest(
          kPlatform, blake3_hex(read_file(template_dir() / store_layout::manifest(kPlatform))));
      times_[copy] = fs::file_time_type::clock::now() - std::chrono::hours(4 - which);
    }
    const fs::path reference = tmp_ / "reference";
    copy_template(reference);
    auto pruned = publisher::prune({reference, 2, false});
    EXPECT_TRUE(pruned) << pruned.error().to_string();
    EXPECT_GT(pruned->files, 3u);
    kept_ = files_below(reference);
  }

  fs::path template_dir() const { return tmp_ / "template"; }

  void copy_template(const fs::path& store) const {
    fs::remove_all(store);
    fs::copy(template_dir(), store, fs::copy_options::recursive);
    for (const auto& [copy, time] : times_) fs::last_write_time(store / copy, time);
  }

  // One prune with `fault` at `position`, then one without; gives how many calls the first made.
  std::size_t sweep_one(Fault fault, std::size_t position) {
    const std::string where =
        std::string("prune, ") + fault_name(fault) + " at call " + std::to_string(position);
    const fs::path store_dir = tmp_ / "store";
    copy_template(store_dir);
    const fs::path store = fs::canonical(store_dir);
    RecordingDisk& disk = RecordingDisk::get();
    // At every call, every file the kept releases need is durable with its bytes.
    disk.watch({store}, [&](const DiskCall&) -> std::optional<std::string> {
      for (const auto& [rel, bytes] : kept_) {
        if (disk.durable_file(store / rel) != bytes) return rel + " is not durable any more";
      }
      return std::nullopt;
    });
    arm(fault, position);
    auto pruned = publisher::prune({store, 2, false});
    const std::size_t calls = disk.calls();
    const auto log = disk.log();
    for (const auto& wrong : disk.violations()) ADD_FAILURE() << where << ": " << wrong;
    if (fault == Fault::power_cut) {
      disk.restore_durable();
      // The recorder writes the durable files anew; their times are the ones a disk keeps.
      for (const auto& [copy, time] : times_) {
        if (fs::exists(store / copy)) fs::last_write_time(store / copy, time);
      }
    } else {
      disk.stop();
    }
    if (fault == Fault::none) {
      EXPECT_TRUE(pruned) << where << ": " << pruned.error().to_string();
    }
    if ((fault == Fault::no_space || fault == Fault::io_error) && !pruned) {
      EXPECT_NE(pruned.error().to_string().find(std::strerror(fault_errno(fault))),
                std::string::npos)
          << where << ": " << pruned.error().to_string();
    }
    // What is left serves the kept releases; the next run finishes the work.
    const auto left = files_below(store);
    for (const auto& [rel, bytes] : kept_) {
      const auto it = left.find(rel);
      EXPECT_TRUE(it != left.end() && it->second == bytes) << where << ": " << rel;
    }
    auto again = publisher::prune({store, 2, false});
    EXPECT_TRUE(again) << where << ": " << again.error().to_string();
    EXPECT_TRUE(files_below(store) == kept_) << where << ": the next prune leaves another store";
    if (::testing::Test::HasFailure()) {
      std::string calls_text;
      for (std::size_t i = 0; i < log.size(); ++i) {
        calls_text += "  " + std::to_string(i) + " " + describe(log[i]) + "\n";
      }
      ADD_FAILURE() << where << ": the calls were\n" << calls_text;
    }
    return calls;
  }

 private:
  TempDir tmp_;
  std::map<std::string, fs::file_time_type> times_;
  std::map<std::string, std::string> kept_;  // the store after a prune without faults
};

TEST(PruneFaults, EveryCallPositionKeepsTheKeptReleasesServable) {
  PruneUnderFaults prune;
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::size_t calls = prune.sweep_one(Fault::none, 0);
  ASSERT_GT(calls, 3u);
  for (std::size_t position = 0; position <= calls && !HasFailure(); ++position) {
    prune.sweep_one(Fault::power_cut, position);
  }
  for (Fault fault : {Fault::no_space, Fault::io_error}) {
    for (std::size_t position = 0; position < calls && !HasFailure(); ++position) {
      prune.sweep_one(fault, position);
    }
  }
}

// ------------------------------------------------------------------------------------------------
// The launcher's replacement of itself (launcher::updater::install_update).

// A program for this machine as the updater checks one: this program's own ELF header, then `tail`.
std::string launcher_program(std::string_view tail) {
  return read_file("/proc/self/exe").substr(0, 64) + std::string(tail);
}

class LauncherReplacementUnderFaults {
 public:
  LauncherReplacementUnderFaults()
      : old_(launcher_program(random_bytes(3000, 41))),
        new_(launcher_program(random_bytes(5000, 42))) {}

  // One replacement with `fault` at `position`; gives how many calls it made.
  std::size_t sweep_one(Fault fault, std::size_t position) {
    const std::string where =
        std::string("launcher replacement, ") + fault_name(fault) + " at call " +
        std::to_string(position);
    const fs::path dir = tmp_ / "bin";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path folder = fs::canonical(dir);
    const fs::path launcher = folder / "launcher";
    write_file(launcher, old_);
    fs::permissions(launcher, fs::perms(0755));

    RecordingDisk& disk = RecordingDisk::get();
    // At every call, the launcher that durable names lead to is the old one or the new one, whole.
    disk.watch({folder}, [&](const DiskCall&) -> std::optional<std::string> {
      const auto bytes = disk.durable_file(launcher);
      if (!bytes) return "no launcher is durable";
      if (*bytes != old_ && *bytes != new_) return "the durable launcher is neither old nor new";
      return std::nullopt;
    });
    arm(fault, position);
    launcher::updater::UpdaterConfig config;
    config.executable = launcher;
    auto installed = launcher::updater::install_update(
        {reinterpret_cast<const std::uint8_t*>(new_.data()), new_.size()}, config);
    const std::size_t calls = disk.calls();
    const auto log = disk.log();
    for (const auto& wrong : disk.violations()) ADD_FAILURE() << where << ": " << wrong;
    if (fault == Fault::power_cut) {
      disk.restore_durable();
    } else {
      disk.stop();
    }
    if (fault == Fault::none) {
      EXPECT_TRUE(installed) << where << ": " << installed.error().to_string();
    }
    if (!installed && fault != Fault::power_cut) {
      EXPECT_NE(installed.error().to_string().find(std::strerror(fault_errno(fault))),
                std::string::npos)
          << where << ": " << installed.error().to_string();
    }
    // What the next start of the launcher finds once it has removed what no update holds.
    launcher::updater::remove_stale_updates(launcher);
    const auto left = files_below(folder);
    EXPECT_EQ(left.size(), 1u) << where;
    const std::string now = read_if_there(launcher);
    if (installed && fault != Fault::power_cut) {
      EXPECT_TRUE(now == new_) << where << ": the replacement succeeded, the launcher is not new";
      EXPECT_EQ(fs::status(launcher).permissions() & fs::perms::owner_exec, fs::perms::owner_exec)
          << where;
    } else if (!installed && fault != Fault::power_cut) {
      EXPECT_TRUE(now == old_) << where << ": the replacement failed, the launcher is not the old";
    } else {
      EXPECT_TRUE(now == old_ || now == new_) << where << ": the launcher is neither old nor new";
    }
    if (::testing::Test::HasFailure()) {
      std::string calls_text;
      for (std::size_t i = 0; i < log.size(); ++i) {
        calls_text += "  " + std::to_string(i) + " " + describe(log[i]) + "\n";
      }
      ADD_FAILURE() << where << ": the calls were\n" << calls_text;
    }
    return calls;
  }

 private:
  std::string old_;
  std::string new_;
  TempDir tmp_;
};

TEST(LauncherReplacementFaults, EveryCallPositionLeavesTheOldOrTheNewLauncher) {
  LauncherReplacementUnderFaults replacement;
  const std::size_t calls = replacement.sweep_one(Fault::none, 0);
  // Create, write, flush, rename, flush of the folder.
  ASSERT_GE(calls, 5u);
  for (std::size_t position = 0; position <= calls && !HasFailure(); ++position) {
    replacement.sweep_one(Fault::power_cut, position);
  }
  for (Fault fault : {Fault::no_space, Fault::io_error}) {
    for (std::size_t position = 0; position < calls && !HasFailure(); ++position) {
      replacement.sweep_one(fault, position);
    }
  }
}

}  // namespace
}  // namespace wrenpatch::testing
