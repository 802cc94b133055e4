// Game launch: the refusals, and how the game is started (folder, arguments, environment,
// descriptors) and that it is independent of the launcher, with a real program from a real
// installed record.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "play.hpp"
#include "test_util.hpp"
#include "wrenpatch/manifest.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using wrenpatch::testing::TempDir;
using wrenpatch::testing::write_file;

// The game folder of one test, with helpers to install the stand-in game under any launch path.
class GameFolder {
 public:
  GameFolder() : game_(tmp_ / "game") {}
  const fs::path& path() const { return game_; }
  fs::path report() const { return tmp_ / "report.txt"; }

  void record(const std::string& launch) {
    wrenpatch::Manifest manifest;
    manifest.version = "1.0.0";
    manifest.platform = "linux";
    manifest.launch = launch;
    ASSERT_TRUE(wrenpatch::write_installed(game_, manifest).has_value());
  }
  // The stand-in game at `launch`, and the record naming it.
  void install(const std::string& launch) {
    fs::create_directories((game_ / launch).parent_path());
    fs::copy_file(PLAY_TEST_GAME, game_ / launch);
    record(launch);
  }

  // The game's report (see play_test_game.cpp), once it has been written.
  std::map<std::string, std::string> wait_for_report() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(report()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::map<std::string, std::string> values;
    std::ifstream in(report());
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }

 private:
  TempDir tmp_;
  fs::path game_;
};

// The game finds its report path and a marker of the launcher's environment in its environment.
class StartGame : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = "token-" + std::to_string(getpid());
    setenv("WREN_PLAY_REPORT", game_.report().c_str(), 1);
    setenv("WREN_PLAY_TOKEN", token_.c_str(), 1);
    unsetenv("WREN_PLAY_WAIT_FOR");
  }
  void TearDown() override {
    unsetenv("WREN_PLAY_REPORT");
    unsetenv("WREN_PLAY_TOKEN");
  }
  GameFolder game_;
  std::string token_;
};

TEST_F(StartGame, RefusesWithoutAUsableRecord) {
  // No folder at all.
  EXPECT_EQ(start_game(game_.path()).error(), kNotInstalledText);
  // The game's files without a record.
  write_file(game_.path() / "bin/wren-sagas", "#!/bin/sh\n");
  EXPECT_EQ(start_game(game_.path()).error(), kNotInstalledText);
  // A damaged record, and one whose launch path leaves the game folder.
  for (const char* bad : {"{\"version\":\"1.0.0\"", "{\"version\":\"1\",\"platform\":\"linux\","
                                                    "\"launch\":\"../evil\",\"files\":[]}"}) {
    write_file(game_.path() / ".wren/installed.json", bad);
    EXPECT_EQ(start_game(game_.path()).error(), kNotInstalledText) << bad;
  }
  EXPECT_FALSE(fs::exists(game_.report()));
}

TEST_F(StartGame, RefusesWhileAnUpdateIsUnfinished) {
  // A cut-off update leaves its marker beside a record of the old release: the folder may hold a
  // mix of both, so the game is not started until the update (or a repair) has finished.
  game_.install("bin/wren-sagas");
  write_file(wrenpatch::marker_path(game_.path()), "");
  EXPECT_EQ(start_game(game_.path()).error(), kUnfinishedUpdateText);
  EXPECT_FALSE(fs::exists(game_.report()));
  fs::remove(wrenpatch::marker_path(game_.path()));
  EXPECT_TRUE(start_game(game_.path()).has_value());
  EXPECT_FALSE(game_.wait_for_report().empty());
}

TEST_F(StartGame, SaysWhyTheProgramCannotStart) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& game);
    std::string text;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "No such file or directory (os error 2)"},
      {"not executable",
       [](const fs::path& game) {
         write_file(game / "bin/wren-sagas", "data");
         fs::permissions(game / "bin/wren-sagas", fs::perms::owner_read | fs::perms::owner_write);
       },
       "Permission denied (os error 13)"},
      {"a folder", [](const fs::path& game) { fs::create_directories(game / "bin/wren-sagas"); },
       "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(game_.path());
    game_.record("bin/wren-sagas");
    c.prepare(game_.path());
    const auto started = start_game(game_.path());
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error(), std::string(kStartFailedPrefix) + c.text) << c.name;
  }
}

TEST_F(StartGame, RunsInTheGameFolderWithTheLaunchersEnvironmentAndNoArguments) {
  game_.install("bin/x64/wren-sagas");
  // Descriptors the launcher holds open without close-on-exec must not reach the game.
  const int stray = open("/dev/null", O_RDONLY);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);

  ASSERT_TRUE(start_game(game_.path()).has_value());
  auto report = game_.wait_for_report();
  close(stray);
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  EXPECT_EQ(fs::path(report["cwd"]), fs::canonical(game_.path()));
  EXPECT_EQ(report["argc"], "1");
  EXPECT_EQ(fs::path(report["argv0"]), game_.path() / "bin/x64/wren-sagas");
  EXPECT_EQ(report["token"], token_);
  EXPECT_EQ(report["fds"], "0 1 2 ");
  // Not the launcher's child, so never its zombie; in a session of its own.
  const pid_t game_pid = std::stoi(report["pid"]);
  EXPECT_NE(report["ppid"], std::to_string(getpid()));
  EXPECT_EQ(report["sid"], report["pid"]);
  EXPECT_EQ(waitpid(game_pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A launcher process starts the game and is then killed with its whole process group; the game
// goes on, writes on the standard output it inherited and reports afterwards.
TEST_F(StartGame, GameOutlivesTheLauncher) {
  game_.install("wren-sagas");
  TempDir logs;
  const fs::path out = logs / "launcher-stdout.txt";
  // The game writes its report only once the test has seen the launcher's whole group killed.
  const fs::path launcher_gone = logs / "launcher-gone";
  const pid_t launcher = fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    setpgid(0, 0);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    setenv("WREN_PLAY_WAIT_FOR", launcher_gone.c_str(), 1);
    const bool started = start_game(game_.path()).has_value();
    if (!started) _exit(1);
    kill(0, SIGKILL);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  write_file(launcher_gone, "");

  auto report = game_.wait_for_report();
  EXPECT_EQ(report["token"], token_);
  std::ifstream in(out);
  std::stringstream printed;
  printed << in.rdbuf();
  EXPECT_EQ(printed.str(), "hello from the game\n");
}

// The command around start_game: the folder from the application, the exit request on success.
class RecordingApp final : public shell::App {
 public:
  explicit RecordingApp(wrenpatch::Result<fs::path> data_dir) : data_dir_(std::move(data_dir)) {}
  void emit(std::string_view, const shell::Json&) override {}
  wrenpatch::Result<fs::path> local_data_dir() const override { return data_dir_; }
  void exit(int status) override { exit_status = status; }
  std::optional<int> exit_status;

 private:
  wrenpatch::Result<fs::path> data_dir_;
};

TEST_F(StartGame, PlayCommandEndsTheLauncherOnlyOnceTheGameRuns) {
  Config config;
  config.game_folder_name = "game";
  const fs::path data_dir = game_.path().parent_path();
  const shell::Json no_args = shell::Json::object();

  RecordingApp unresolved(wrenpatch::fail("the local data folder is unknown"));
  EXPECT_EQ(play(config, no_args, unresolved).error(), "the local data folder is unknown");
  EXPECT_FALSE(unresolved.exit_status);

  RecordingApp app(data_dir);
  EXPECT_EQ(play(config, no_args, app).error(), kNotInstalledText);
  EXPECT_FALSE(app.exit_status);

  game_.install("wren-sagas");
  const auto played = play(config, no_args, app);
  ASSERT_TRUE(played.has_value()) << played.error();
  EXPECT_TRUE(played->is_null());
  EXPECT_EQ(app.exit_status, 0);
  EXPECT_EQ(game_.wait_for_report()["token"], token_);
}

}  // namespace
}  // namespace launcher
