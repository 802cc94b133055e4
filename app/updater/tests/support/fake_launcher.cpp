// A stand-in for the launcher program in the replacement tests, built twice: the "old" one runs
// self_update with the real Linux replacement and restart, the way the launcher does (the restart
// hook checks the new file and records it; the restart happens once self_update has returned);
// the "new" one only says that it ran.
// Each run appends "<variant>|<arg>|<arg>…" to the file named by WREN_TEST_MARKER; the new one adds
// "fds|<n>|<n>…", the descriptors it was started with. With WREN_TEST_PEAK set, the old one
// writes its peak resident memory in KiB there once self_update has returned. The old one
// remembers its updates in WREN_TEST_DATA_DIR (when set), and with WREN_TEST_RUN_LIMIT=N ends
// with status 6 instead of updating once the marker holds more than N runs of it (an update that
// restarts into itself would otherwise never end).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "launcher_updater/updater.hpp"

namespace {
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace launcher::updater;
  const std::set<int> inherited = open_descriptors();
  std::ofstream marker(env("WREN_TEST_MARKER"), std::ios::app);
  marker << FAKE_LAUNCHER_VARIANT;
  for (int i = 1; i < argc; ++i) marker << '|' << argv[i];
  marker << '\n';
  if (std::string(FAKE_LAUNCHER_VARIANT) == "new") {
    marker << "fds";
    for (int fd : inherited) marker << '|' << fd;
    marker << '\n';
    return 0;
  }
  marker.close();
  if (std::string limit = env("WREN_TEST_RUN_LIMIT"); !limit.empty()) {
    std::ifstream runs(env("WREN_TEST_MARKER"));
    int old_runs = 0;
    for (std::string line; std::getline(runs, line);) old_runs += line.starts_with("old");
    if (old_runs > std::stoi(limit)) return 6;
  }

  // What a launcher holds open while it runs (its window connection, web processes' pipes): none
  // of it may reach the new launcher.
  int pipe_fds[2];
  if (::open("/dev/null", O_RDONLY) < 0 || ::pipe(pipe_fds) != 0) return 5;

  UpdaterConfig config;
  config.endpoint = env("WREN_TEST_ENDPOINT");
  config.pubkey = env("WREN_TEST_PUBKEY");
  config.transport.extra_ca_file = env("WREN_TEST_CACERT");
  config.launcher_args.assign(argv + 1, argv + argc);
  config.data_dir = env("WREN_TEST_DATA_DIR");
  std::optional<std::filesystem::path> pending;
  SelfUpdateHooks hooks;
  hooks.restart = [&](const std::filesystem::path& executable) -> wrenpatch::Status {
    if (auto startable = check_startable(executable); !startable) return startable;
    pending = executable;
    return {};
  };
  // The launcher's line for an update it cannot install here.
  hooks.not_installable = [](const Update& update, const wrenpatch::Error& why) {
    std::fprintf(stderr,
                 "launcher update %s not installed: %s; updates of this installation come from "
                 "whoever installed it\n",
                 update.version.c_str(), why.to_string().c_str());
  };
  // The launcher's line for an update it installed that did not take.
  hooks.not_retried = [](const Update&, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
  };
  auto result = self_update(config, hooks);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
    return 3;
  }
  if (std::string peak_file = env("WREN_TEST_PEAK"); !peak_file.empty()) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::ofstream(peak_file) << usage.ru_maxrss;
  }
  if (pending) {
    auto error = restart_launcher(*pending, config.launcher_args);
    std::fprintf(stderr, "%s\n", error.to_string().c_str());
    return 4;
  }
  return 0;
}
