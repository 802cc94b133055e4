// A process of another user that sits on the launcher's single-instance name, for the tests.
//
//   instance_squatter MODE IDENTIFIER DATA_DIR UID
//
// Takes the abstract socket name that a launcher of user UID without a private runtime folder uses
// for IDENTIFIER and DATA_DIR. Started as root, it first becomes the user nobody (65534). MODE:
//   listen    listens and never accepts
//   full      listens with a queue that is full (it fills the queue itself)
//   bound     binds the name without listening
//   activate  connects to the name, sends an activation request and ends
// Prints "ready" on standard output once in place, then waits to be killed (except `activate`).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gtk/single_instance.hpp"

namespace {

constexpr uid_t kNobody = 65534;

int fail(const char* what) {
  std::fprintf(stderr, "instance_squatter: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: instance_squatter listen|full|bound|activate IDENTIFIER DATA_DIR UID\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string name = shell::abstract_instance_name(
      argv[2], argv[3], static_cast<uid_t>(std::strtoul(argv[4], nullptr, 10)));
  if (::getuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
    return fail("cannot become nobody");
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const auto* address = reinterpret_cast<const sockaddr*>(&addr);

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return fail("socket");
  if (mode == "activate") {
    if (::connect(fd, address, length) != 0) return fail("connect");
    const char request[] = "activate\n";
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) return fail("send");
    ::close(fd);
    return 0;
  }
  if (::bind(fd, address, length) != 0) return fail("bind");
  if (mode == "listen" || mode == "full") {
    if (::listen(fd, mode == "full" ? 0 : 16) != 0) return fail("listen");
  }
  if (mode == "full") {
    // Queue connections that nobody accepts until no more fit.
    for (;;) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (c < 0) return fail("socket");
      if (::connect(c, address, length) != 0) {
        if (errno != EAGAIN) return fail("filling the queue");
        ::close(c);
        break;
      }
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
