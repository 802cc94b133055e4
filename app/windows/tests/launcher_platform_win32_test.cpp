// Windows-only cases of the launcher's platform pieces: Play's process creation (working folder,
// no arguments, non-ASCII folder names, the failure text with its code) and the local data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "shell.hpp"
#include "test_util.hpp"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using wrenpatch::testing::TempDir;

fs::path u8(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// Waits up to 20 s for the probe's report.
std::string wait_for_report(const fs::path& file) {
  for (int i = 0; i < 400 && !fs::exists(file); ++i) {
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
  const Case cases[] = {
      {"plain", "game", "WrenSagas.exe"},
      {"launch in a subfolder", "game", "bin/x64/WrenSagas.exe"},
      {"non-ASCII folder and a space", "Spiele/Wren Sag\xc3\xa4s \xe9\xb3\xa5", "bin/Wren Sagas.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path game = dir.path() / u8(c.game_folder);
    const fs::path program = game / u8(c.launch);
    fs::create_directories(program.parent_path());
    fs::copy_file(GAME_PROBE, program);
    wrenpatch::Status started = start_detached(program, game);
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    const std::string report = wait_for_report(game / "probe.txt");
    ASSERT_FALSE(report.empty()) << "the game did not run";
    // Its current folder is the game folder (not the program's), and it got no arguments.
    const auto cut = report.find('\n');
    EXPECT_TRUE(fs::equivalent(u8(report.substr(0, cut)), game)) << report;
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

}  // namespace
}  // namespace launcher::platform
