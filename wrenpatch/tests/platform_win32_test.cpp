// Windows-only cases of the file layer and of applying an update on Windows: sharing rules, names
// outside ASCII, paths past the old 260-character limit, the update lock, positional I/O past
// 4 GiB, and error texts that carry the system's error code. Texts are compared by their
// "(os error N)" code, never by wording: wine words its messages differently from Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

// The test server's header brings Winsock, which must come before <windows.h>.
#include "platform/file.hpp"
#include "release.hpp"
#include "test_server.hpp"
#include "test_util.hpp"

#include <windows.h>
#include "wrenpatch/apply.hpp"
#include "wrenpatch/survey.hpp"
#include "wrenpatch/win32_text.hpp"

namespace wrenpatch::testing {
namespace {

namespace platform = wrenpatch::platform;

// The tests' literals hold UTF-8 bytes. A path built from plain char is read in the system's code
// page on Windows, so the bytes go through char8_t, which fixes the encoding as UTF-8. Use this
// for any name outside ASCII.
fs::path u8(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// True when the innermost error text ends with any one of the codes. The opening words are matched
// along with the number, so code 5 is not found in "(os error 15)". An empty list matches nothing.
bool has_code(const Error& error, std::initializer_list<int> codes) {
  for (int code : codes) {
    if (error.innermost().ends_with("(os error " + std::to_string(code) + ")")) return true;
  }
  return false;
}

// A handle as another program (the running game) holds it: reading, sharing reads only.
class Holder {
 public:
  // OPEN_EXISTING means a missing file is not created, so callers must check ok() before relying
  // on the hold. No test here passes FILE_SHARE_DELETE, and its absence is what makes Windows
  // refuse to replace the file.
  Holder(const fs::path& path, DWORD share)
      : h_(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~Holder() {
    if (ok()) CloseHandle(h_);
  }
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null.
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// --- The file layer --------------------------------------------------------------------------

TEST(Win32Files, RenameOntoAFileHeldOpenFailsWithTheSystemCodeUntilItIsClosed) {
  struct Case {
    const char* name;
    DWORD share;
  };
  // Under wine a held target refuses the rename even with delete sharing; Windows refuses it
  // without. Either way the failure names the code and the target is untouched.
  for (const Case c : {Case{"read sharing", FILE_SHARE_READ},
                       Case{"read and write sharing", FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "new", "new");
    write_file(dir / "target", "old");
    {
      // The block around this object matters: its end closes the handle, so the same rename can be
      // tried again below with nothing else changed.
      Holder game(dir / "target", c.share);
      ASSERT_TRUE(game.ok());
      Status moved = platform::rename_replace(dir / "new", dir / "target");
      ASSERT_FALSE(moved.has_value());
      EXPECT_TRUE(has_code(moved.error(), {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}))
          << moved.error().to_string();
      // Both share modes allow reading, so the target can be read back while it is still held.
      EXPECT_EQ(read_file(dir / "target"), "old");
    }
    ASSERT_TRUE(platform::rename_replace(dir / "new", dir / "target").has_value());
    EXPECT_EQ(read_file(dir / "target"), "new");
    EXPECT_FALSE(fs::exists(dir / "new"));
  }
}

// Windows checks sharing both ways: a new open must permit the access that existing handles have,
// and they must permit the access it asks for. Handles a, b and reader overlap, so one open with a
// narrower share mode would break a later step.
TEST(Win32Files, OwnHandlesShareReadWriteAndDelete) {
  TempDir dir;
  const fs::path path = dir / "staged";
  auto a = platform::File::open_create(path);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  auto b = platform::File::open_write(path);
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  // The length is set before either write, so both ranges, 0 to 3 and 4 to 7, already lie inside
  // the file.
  ASSERT_TRUE(a->set_length(8).has_value());
  // Two writers at disjoint ranges, as the download workers do.
  ASSERT_TRUE(a->write_all_at("abcd", 4, 0).has_value());
  ASSERT_TRUE(b->write_all_at("wxyz", 4, 4).has_value());
  auto reader = platform::File::open_read(path);
  ASSERT_TRUE(reader.has_value());
  char buf[16] = {};
  // Asking for 16 bytes of an 8-byte file is a short read, not an error.
  ASSERT_EQ(reader->read_at(buf, sizeof buf, 0).value(), 8u);
  EXPECT_EQ(std::string(buf, 8), "abcdwxyz");
  EXPECT_EQ(reader->read_at(buf, sizeof buf, 8).value(), 0u);  // end of file
  // Renamed away while all three handles are open.
  ASSERT_TRUE(platform::rename_replace(path, dir / "final").has_value());
  EXPECT_EQ(platform::file_size(dir / "final").value(), 8u);
}

TEST(Win32Files, PositionalIoPast4GiBAndHolesReadAsZeros) {
  TempDir dir;
  auto file = platform::File::open_create(dir / "big");
  ASSERT_TRUE(file.has_value());
  // 5 GiB + 3 is 5368709123, which does not fit in 32 bits; cut to its low half it would be
  // 1073741827. The shift starts from a 64-bit value because 5 << 30 overflows an int.
  const std::uint64_t beyond = (std::uint64_t{5} << 30) + 3;
  Status sized = file->set_length(beyond + 4);
  ASSERT_TRUE(sized.has_value()) << sized.error().to_string();
  Status written = file->write_all_at("tail", 4, beyond);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  auto size = file->size();
  ASSERT_TRUE(size.has_value()) << size.error().to_string();
  EXPECT_EQ(*size, beyond + 4);
  auto reader = platform::File::open_read(dir / "big");
  ASSERT_TRUE(reader.has_value());
  // The buffer starts out non-zero, and its first four bytes become "tail" below, so the zeros
  // expected from the hole can only come from the second read.
  char buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  auto got = reader->read_at(buf, 4, beyond);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, 4u);
  EXPECT_EQ(std::string(buf, 4), "tail");
  // Offset 4 GiB lies inside the file but before the only bytes written, so this range was never
  // filled.
  got = reader->read_at(buf, 8, std::uint64_t{1} << 32);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, 8u);
  EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
  ASSERT_TRUE(file->set_length(2).has_value());
  EXPECT_EQ(platform::file_size(dir / "big").value(), 2u);
}

TEST(Win32Files, NonAsciiAndLongPathsWorkThroughTheWholeLayer) {
  TempDir dir;
  // Each round adds 23 bytes but only 18 UTF-16 units. The loop stops after 14 rounds at 322
  // bytes, or 252 units; "file.dat" makes 260, and the temporary folder's own path takes the whole
  // past the limit.
  std::string deep;
  while (deep.size() < 300) deep += "Verzeichnis-\xc3\xa4\xc3\xb6\xc3\xbc-\xe9\xb3\xa5/";
  const std::vector<std::string> names = {
      "caf\xc3\xa9.txt", "\xe3\x83\xac\xe3\x83\xb3/\xe9\xb3\xa5.pak", "emoji-\xf0\x9f\x90\xa6.bin",
      deep + "file.dat"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path path = dir.path() / u8(name);
    ASSERT_TRUE(platform::create_dirs(path.parent_path()).has_value());
    EXPECT_EQ(platform::kind_of(path.parent_path()), platform::Kind::folder);
    auto file = platform::File::create_truncate(path);
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    // The content is the file's own name, so a file reached under the wrong path shows up when it
    // is read back.
    ASSERT_TRUE(file->write_all(name.data(), name.size()).has_value());
    ASSERT_TRUE(file->sync().has_value());
    ASSERT_TRUE(file->close().has_value());
    EXPECT_EQ(platform::kind_of(path), platform::Kind::file);
    EXPECT_EQ(platform::read_file(path).value(), name);
    // Renamed there and back, so the flush and the later listing find the original name.
    const fs::path moved = path.parent_path() / u8("moved-\xc3\xa9");
    ASSERT_TRUE(platform::rename_replace(path, moved).has_value());
    ASSERT_TRUE(platform::rename_replace(moved, path).has_value());
    const fs::path one[] = {path};
    EXPECT_TRUE(platform::flush_to_disk(one).has_value());
  }
  auto listed = platform::list_non_folders(dir.path());
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  // Both sides are sorted, so the test does not depend on the order in which the listing walks the
  // folders.
  std::vector<std::string> sorted_names = names;
  std::sort(sorted_names.begin(), sorted_names.end());
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, sorted_names);  // UTF-8, '/'-separated
  // Removing the top folder takes the whole deep chain with it. Only one of the four files lies
  // below it, so three remain.
  ASSERT_TRUE(platform::remove_tree(dir.path() / u8("Verzeichnis-\xc3\xa4\xc3\xb6\xc3\xbc-\xe9\xb3\xa5")).has_value());
  EXPECT_EQ(platform::list_non_folders(dir.path())->size(), names.size() - 1);
}

TEST(Win32Files, FailuresCarryTheSystemCode) {
  TempDir dir;
  struct Case {
    const char* name;
    Error error;
    // The lists are filled by brace initialisation in the declaration of cases, which keeps their
    // backing arrays alive as long as cases. A list assigned afterwards would dangle.
    std::initializer_list<int> codes;
  };
  write_file(dir / "file", "x");
  // Windows tells a missing last component (code 2) from a missing folder on the way to it (code
  // 3), so the two failed opens expect different codes.
  const Case cases[] = {
      {"open a missing file", platform::File::open_read(dir / "missing").error(),
       {ERROR_FILE_NOT_FOUND}},
      {"open below a missing folder", platform::File::open_read(dir / "no/such").error(),
       {ERROR_PATH_NOT_FOUND}},
      {"write into a folder", platform::File::create_truncate(dir.path()).error(),
       {ERROR_ACCESS_DENIED}},
      {"rename a missing file", platform::rename_replace(dir / "missing", dir / "x").error(),
       {ERROR_FILE_NOT_FOUND}},
      {"remove a missing file", platform::remove_file(dir / "missing").error(),
       {ERROR_FILE_NOT_FOUND}},
      {"a folder where a file is", platform::create_dirs(dir / "file").error(),
       {ERROR_ALREADY_EXISTS}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(has_code(c.error, c.codes)) << c.name << ": " << c.error.to_string();
  }
  EXPECT_EQ(platform::kind_of(dir / "missing"), platform::Kind::none);
  // A missing tree counts as already removed, whereas remove_file above reports a missing file as
  // an error.
  EXPECT_TRUE(platform::remove_tree(dir / "missing").has_value());
}

// The one set of texts at the Win32 boundary that the file layer, the shell, the updater and the
// launcher share.
TEST(Win32Text, Utf8RoundTripsAndSystemErrorsCarryTheirCode) {
  // The last text includes a character that takes four bytes in UTF-8 and a surrogate pair in
  // UTF-16. The empty text is a case of its own because the Win32 conversion calls fail on a
  // length of zero.
  for (std::string_view text : {"", "plain", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x90\xA6"}) {
    EXPECT_EQ(win32::narrow(win32::widen(text)), text);
  }
  EXPECT_EQ(win32::widen("\xC3\xA9"), std::wstring(L"\u00E9"));
  EXPECT_EQ(win32::narrow(L"\U0001F426"), "\xF0\x9F\x90\xA6");

  const std::string missing = win32::error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(missing.ends_with(" (os error 2)")) << missing;
  // A leading space would mean that the wording in front of the code came out empty.
  EXPECT_FALSE(missing.starts_with(" ")) << missing;
  EXPECT_EQ(missing.find('\n'), std::string::npos) << missing;
  // 0x2FFFFFFF has bit 29 set, which Windows reserves for applications, so the system has no
  // message for it and the fallback wording appears.
  EXPECT_EQ(win32::error_text(0x2FFFFFFF), "System error (os error 805306367)");
}

// The result has two layers: the outer one says whether the attempt itself worked, the inner one
// whether the lock was obtained. A lock held elsewhere is therefore a success with an empty
// inside, even within one process.
TEST(Win32Files, UpdateLockIsExclusivePerHandleAndFreedOnRelease) {
  TempDir dir;
  const fs::path path = dir / "lock";
  auto first = platform::FileLock::try_acquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  auto second = platform::FileLock::try_acquire(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = platform::FileLock::try_acquire(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
}

// Windows refuses to delete a file marked read-only, so both removal calls have to deal with the
// attribute, remove_tree also for files deep in the tree.
TEST(Win32Files, RemovalCopesWithReadOnlyFiles) {
  TempDir dir;
  write_file(dir / "tree/sub/ro.txt", "x");
  write_file(dir / "ro.txt", "x");
  for (const char* rel : {"tree/sub/ro.txt", "ro.txt"}) {
    SetFileAttributesW((dir / rel).c_str(), FILE_ATTRIBUTE_READONLY);
  }
  EXPECT_TRUE(platform::remove_file(dir / "ro.txt").has_value());
  EXPECT_TRUE(platform::remove_tree(dir / "tree").has_value());
  EXPECT_FALSE(fs::exists(dir / "tree"));
}

// --- Applying an update ----------------------------------------------------------------------

constexpr std::size_t kChunk = 4096;

class Win32Apply : public ::testing::Test {
 protected:
  fs::path game() const { return dir_.path() / "game"; }
  Manifest publish(const std::string& version, const std::vector<ReleaseFile>& files) {
    Manifest manifest = make_release(version, files, kChunk, &server_);
    serve_manifest(server_, manifest);
    return manifest;
  }
  // Each call surveys the game folder afresh with a new Patcher, so a run after a failure plans
  // from what is on disk and carries nothing over in memory.
  Status update(const Manifest& manifest) {
    Patcher p(game(), server_.url(), {&clock_});
    Plan plan = survey(p, manifest, false, {});
    return apply(p, manifest, plan, {});
  }

  TempDir dir_;
  TestServer server_;
  FakeClock clock_;
};

// Files are replaced in manifest order, and the first failure stops the run. The held file sits in
// the middle so that both sides of that point can be checked.
TEST_F(Win32Apply, AFileTheGameHoldsOpenFailsWithReplacingAndTheNextRunFinishes) {
  std::vector<ReleaseFile> v1 = {{"bin/game.exe", random_bytes(3 * kChunk, 1), true},
                                 {"data/a.pak", random_bytes(2 * kChunk + 9, 2)},
                                 {"readme.txt", "Wren Sagas\n"}};
  ASSERT_TRUE(update(publish("1.0", v1)).has_value());
  auto v2 = v1;
  // Every file changes, so each of the three must be replaced.
  for (auto& f : v2) f.content += "v2";
  Manifest m2 = publish("2.0", v2);
  {
    Holder game_running(game() / "data/a.pak", FILE_SHARE_READ);
    ASSERT_TRUE(game_running.ok());
    Status result = update(m2);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().outermost(), "replacing data/a.pak (is the game still open?)");
    EXPECT_TRUE(has_code(result.error(), {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}))
        << result.error().to_string();
    EXPECT_EQ(read_file(game() / "bin/game.exe"), v2[0].content);  // before it: moved
    EXPECT_EQ(read_file(game() / "data/a.pak"), v1[1].content);    // held: untouched
    EXPECT_EQ(read_file(game() / "readme.txt"), v1[2].content);    // after it: untouched
    // The recorded version stays at 1.0 although game.exe is already new; it moves to 2.0 only
    // with the run that completes.
    EXPECT_EQ(read_installed(game())->version, "1.0");
  }
  ASSERT_TRUE(update(m2).has_value());
  for (const auto& f : v2) EXPECT_EQ(read_file(game() / f.path), f.content) << f.path;
  EXPECT_EQ(read_installed(game())->version, "2.0");
}

TEST_F(Win32Apply, InstallsNonAsciiAndLongManifestPaths) {
  // Sixteen rounds of 18 bytes give 289 bytes, but only 241 UTF-16 units. "/tief.bin" makes 250,
  // and the game folder's own path adds the rest.
  std::string deep = "d";
  while (deep.size() < 280) deep += "/\xc3\xa4rger-\xe9\xb3\xa5-ordner";
  // The first name is split into two literals because a hex escape swallows every hex digit after
  // it: the "c" of "che" would otherwise become part of \xbc.
  const std::vector<ReleaseFile> files = {
      {"Spr\xc3\xbc" "che/caf\xc3\xa9.txt", "caf\xc3\xa9"},
      {"\xe3\x83\xac\xe3\x83\xb3/\xe9\xb3\xa5.pak", random_bytes(2 * kChunk + 1, 7)},
      {deep + "/tief.bin", random_bytes(kChunk + 3, 8)}};
  Manifest m = publish("1.0", files);
  Status result = update(m);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  for (const auto& f : files) {
    // Manifest paths are UTF-8, so they go through u8() here; the test above can join f.path
    // directly because its names are ASCII.
    EXPECT_EQ(platform::read_file(game() / u8(f.path)).value(), f.content) << f.path;
  }
  EXPECT_EQ(read_installed(game()).value(), m);
  // A repair survey finds everything current.
  Patcher p(game(), server_.url(), {&clock_});
  EXPECT_TRUE(survey(p, m, true, {}).rebuild.empty());
}

}  // namespace
}  // namespace wrenpatch::testing
