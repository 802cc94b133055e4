// The parts of the test helpers that differ between systems: POSIX.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "test_server.hpp"
#include "test_util.hpp"

namespace wrenpatch::testing {

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "wrenpatch-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

SmallFileSystem::SmallFileSystem(std::uint64_t bytes) {
  const fs::path dir = make_temp_dir();
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_not_ = "cannot mount a tmpfs on " + dir.string() + " (" + std::strerror(errno) +
               "); this needs the privilege to mount (root)";
    std::error_code ec;
    fs::remove(dir, ec);
    return;
  }
  path_ = dir;
}

SmallFileSystem::~SmallFileSystem() {
  if (path_.empty()) return;
  // A file a test left open keeps the mount busy: it is then detached, and goes when closed.
  if (::umount(path_.c_str()) != 0) (void)::umount2(path_.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove(path_, ec);
}

bool says_missing_file(const std::string& text) { return text == "No such file or directory"; }
bool says_is_folder(const std::string& text) { return text == "Is a directory"; }

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void unset_env(const char* name) { ::unsetenv(name); }

int system_exit_status(int system_result) {
  return WIFEXITED(system_result) ? WEXITSTATUS(system_result) : -1;
}

void TestServer::drop_connections() {
  // The server's ends of its connections are the connected sockets of this process whose local
  // port is ours (the listening socket is closed by now). Shutting them down wakes the workers
  // that wait for a next request on a kept-alive connection; the clients see a closed connection.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.ss_family != AF_INET ||
        ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port) != port_) {
      continue;
    }
    sockaddr_storage peer{};
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace wrenpatch::testing
