// The parts of the test helpers that differ between systems: POSIX.
#include <arpa/inet.h>
#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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

std::optional<std::string> without_new_threads(const std::function<std::string()>& body,
                                               std::string& why_not) {
#if defined(__SANITIZE_THREAD__)
  (void)body;
  why_not = "ThreadSanitizer ends a child of a process with threads that starts a thread";
  return std::nullopt;
#elif defined(__linux__) && defined(__x86_64__)
  int out[2];
  if (::pipe(out) != 0) {
    why_not = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    why_not = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(out[0]);
    // A seccomp filter that answers clone and clone3 with EAGAIN, as the system does when it has
    // no room for another thread. An address-space or process limit cannot do this reliably: the
    // C library reuses the stacks of threads that ended, and the process limit never applies to
    // root.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(3);
    }
    // Whatever `body` throws is its answer too: the child must end here, never go on with the
    // rest of the test program.
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("threw: ") + e.what();
    }
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  const std::string text = read_to_end(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child that cannot start threads ended with status " + std::to_string(status) +
           ": " + text;
  }
  return text;
#else
  (void)body;
  why_not = "refusing new threads with a seccomp filter is written for x86-64 Linux only";
  return std::nullopt;
#endif
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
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
