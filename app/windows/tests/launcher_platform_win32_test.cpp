// Windows-only cases of the launcher's platform pieces: Play's process creation (working folder,
// no arguments, non-ASCII folder names, the failure text with its code), the local data folder,
// and the executable's resources (linked into this test program as into the launcher).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "shell.hpp"
#include "test_util.hpp"

#include <windows.h>

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using wrenpatch::testing::TempDir;

// Going through char8_t makes the path read the bytes as UTF-8. A path built from plain char would
// use the process's narrow code page on Windows and garble the non-ASCII folder below.
fs::path u8(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// Waits for the probe's report, up to a minute (a bound against a hang: a busy machine can take
// a while to start a program under wine).
std::string wait_for_report(const fs::path& file) {
  for (int i = 0; i < 1200 && !fs::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fs::exists(file) ? wrenpatch::testing::read_file(file) : "";
}

TEST(Win32Play, GameStartsInTheGameFolderWithNoArguments) {
  struct Case {
    const char* name;
    const char* game_folder;
    const char* launch;
  };
  // The escapes are UTF-8 bytes, hence u8() on both columns. The spaces matter too: a program path
  // split at them would raise the argument count the probe reports.
  const Case cases[] = {
      {"plain", "game", "WrenSagas.exe"},
      {"launch in a subfolder", "game", "bin/x64/WrenSagas.exe"},
      {"non-ASCII folder and a space", "Spiele/Wren Sag\xc3\xa4s \xe9\xb3\xa5", "bin/Wren Sagas.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so a report left by the previous one cannot satisfy the wait.
    TempDir dir;
    const fs::path game = dir.path() / u8(c.game_folder);
    const fs::path program = game / u8(c.launch);
    // Creates the game folder as well, since the program lies in it or below it; copy_file does
    // not create folders.
    fs::create_directories(program.parent_path());
    fs::copy_file(GAME_PROBE, program);
    wrenpatch::Status started = start_detached(program, game);
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    // The probe writes to its current folder, so a start in bin/x64 instead of the game folder
    // shows up here as a missing report after the full wait.
    const std::string report = wait_for_report(game / "probe.txt");
    ASSERT_FALSE(report.empty()) << "the game did not run";
    // Its current folder is the game folder (not the program's), and it got no arguments.
    const auto cut = report.find('\n');
    // Compares the folders themselves, not their spelling, so a short name or different case in
    // the temporary path still passes.
    EXPECT_TRUE(fs::equivalent(u8(report.substr(0, cut)), game)) << report;
    // The count includes the program's own name, so 1 means no arguments.
    EXPECT_EQ(report.substr(cut + 1), "1\n");
  }
}

TEST(Win32Play, FailuresCarryTheSystemCode) {
  TempDir dir;
  fs::copy_file(GAME_PROBE, dir.path() / "game.exe");
  struct Case {
    const char* name;
    fs::path program;
    fs::path folder;
    std::initializer_list<const char*> codes;
  };
  // Each row breaks one thing: the second has a real program, so only the folder can cause its
  // failure. Any one of a row's codes will do.
  const Case cases[] = {
      {"missing program", dir.path() / "missing.exe", dir.path(), {"(os error 2)"}},
      {"missing folder", dir.path() / "game.exe", dir.path() / "gone",
       {"(os error 2)", "(os error 3)", "(os error 267)"}},
      // Windows refuses a folder with 5 (access denied); wine 8 says 6 (invalid handle).
      {"not a program", dir.path(), dir.path(), {"(os error 5)", "(os error 6)", "(os error 193)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wrenpatch::Status started = start_detached(c.program, c.folder);
    ASSERT_FALSE(started.has_value());
    const std::string text = started.error().to_string();
    bool coded = false;
    // The code must close the message; text after it fails the case.
    for (const char* code : c.codes) coded = coded || text.ends_with(code);
    EXPECT_TRUE(coded) << text;
  }
}

TEST(Win32LocalData, IsTheLocalAppDataKnownFolderWithTheIdentifier) {
  auto folder = shell::local_data_dir("com.wrensagas.launcher");
  ASSERT_TRUE(folder.has_value()) << folder.error().to_string();
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_EQ(folder->filename(), "com.wrensagas.launcher");
  EXPECT_EQ(folder->parent_path().filename(), "Local");
  EXPECT_EQ(folder->parent_path().parent_path().filename(), "AppData");
}

// The bytes of a resource of this program.
std::string resource(const wchar_t* name, const wchar_t* type) {
  // A null module means the running executable itself. A missing resource gives an empty string,
  // which the callers' checks reject.
  HRSRC found = FindResourceW(nullptr, name, type);
  if (found == nullptr) return "";
  HGLOBAL loaded = LoadResource(nullptr, found);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) return "";
  // Resource data has no terminating NUL, so its length must come from SizeofResource.
  return std::string(static_cast<const char*>(data), SizeofResource(nullptr, found));
}

TEST(Win32Resources, IconGroupHasSixPngImagesOf32Bits) {
  const std::string group = resource(MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), 6u);
  // Reads a little-endian 16-bit value: bytes 20 00 (hex) give 32. Without the unsigned char
  // casts, bytes from 0x80 up would be sign-extended.
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(group[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(group[at + 1])) << 8;
  };
  ASSERT_EQ(u16(4), 6u);
  // A 6-byte header and six 14-byte entries, 90 bytes in all; this also keeps the reads in the
  // loop within bounds.
  ASSERT_EQ(group.size(), 6u + 6 * 14);
  std::vector<unsigned> sizes;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t entry = 6 + 14 * i;
    const unsigned width = static_cast<unsigned char>(group[entry]);
    // The width is a single byte, so 256 is stored as 0.
    sizes.push_back(width == 0 ? 256 : width);
    EXPECT_EQ(u16(entry + 6), 32u) << "bits per pixel of image " << i;
    // The entry's last field is the id of the image's own resource, of type 3 (RT_ICON). For i = 2
    // the entry starts at 34 and the id is at 46.
    const std::string image = resource(MAKEINTRESOURCEW(u16(entry + 12)), MAKEINTRESOURCEW(3));
    EXPECT_TRUE(image.starts_with("\x89PNG\r\n\x1a\n")) << "image " << i << " is PNG-coded";
  }
  // The order of the images counts as well as their sizes.
  EXPECT_EQ(sizes, (std::vector<unsigned>{16, 24, 32, 48, 64, 256}));
}

TEST(Win32Resources, VersionRecordNamesTheProductAndItsVersion) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(self, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(self, 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  struct Translation {
    WORD language, code_page;
  }* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  EXPECT_EQ(translation->language, 0x0000);
  EXPECT_EQ(translation->code_page, 0x04B0);
  const std::pair<const wchar_t*, const wchar_t*> strings[] = {
      {L"ProductName", L"Wren Sagas"}, {L"FileDescription", L"Wren Sagas"},
      {L"CompanyName", L"" WREN_PUBLISHER}, {L"FileVersion", L"1.0.0"},
      {L"ProductVersion", L"1.0.0"}};
  for (const auto& [name, expected] : strings) {
    wchar_t* value = nullptr;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\000004B0\\") + name;
    ASSERT_TRUE(VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
        << fs::path(name).string();
    EXPECT_EQ(std::wstring(value), expected) << fs::path(name).string();
  }
}

// Wine treats every program as DPI-aware, so only reading the manifest back shows what Windows
// will do with it.
TEST(Win32Resources, ManifestAsksForCommonControls6AndPerMonitorDpi) {
  const std::string manifest = resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  // A plain text search, so the attributes' order and the single space between them matter.
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
            std::string::npos)
      << manifest;
  // The leading > and the closing tag make PerMonitorV2 the element's whole value; a list of modes
  // would not match.
  EXPECT_NE(manifest.find(">PerMonitorV2</dpiAwareness>"), std::string::npos) << manifest;
}

}  // namespace
}  // namespace launcher::platform
