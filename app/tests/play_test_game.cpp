// A stand-in game for the play tests: reports how it was started (folder, arguments, environment,
// open descriptors, parent and session) into the file named by WREN_PLAY_REPORT, after waiting for
// the file named by WREN_PLAY_WAIT_FOR to exist if that is set (for at most a minute). It prints
// one line on standard output.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const char* report_path = std::getenv("WREN_PLAY_REPORT");
  if (report_path == nullptr) return 2;
  std::string report = "cwd=" + std::filesystem::current_path().string() + "\n";
  report += "argc=" + std::to_string(argc) + "\nargv0=" + argv[0] + "\n";
  const char* token = std::getenv("WREN_PLAY_TOKEN");
  report += "token=" + std::string(token != nullptr ? token : "") + "\n";
  report += "pid=" + std::to_string(getpid()) + "\nppid=" + std::to_string(getppid()) + "\n";
  report += "sid=" + std::to_string(getsid(0)) + "\n";
  report += "fds=";
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
      report += std::string(entry->d_name) + " ";
    }
    closedir(dir);
  }
  report += "\n";
  std::printf("hello from the game\n");
  std::fflush(stdout);
  if (const char* wait_for = std::getenv("WREN_PLAY_WAIT_FOR")) {
    for (int i = 0; i < 6000 && !std::filesystem::exists(wait_for); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string tmp = std::string(report_path) + ".tmp";
  std::ofstream(tmp) << report;
  std::filesystem::rename(tmp, report_path);
  return 0;
}
