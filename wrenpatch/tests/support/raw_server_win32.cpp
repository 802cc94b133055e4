// Winsock variant of raw_server.cpp (the Windows test build uses this file instead). A SOCKET is a
// kernel handle, which Windows keeps within 32 bits, so it fits the header's int members.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "raw_server.hpp"

#include <stdexcept>

namespace wrenpatch::testing {
namespace {

// Going through unsigned keeps a handle with its top bit set from being sign-extended on 64-bit
// Windows: an int of -2 becomes 0xFFFFFFFE, not 0xFFFFFFFFFFFFFFFE.
SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

// Winsock must be started before the first socket; the loopback test server (cpp-httplib) does the
// same for itself.
struct WinsockStarted {
  WinsockStarted() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
// Constructed during static initialization, so Winsock is started before a test run from main
// opens a socket. The order between source files is not fixed, so a RawServer should not be a
// global object in another file.
const WinsockStarted winsock_started;

constexpr auto kStep = std::chrono::milliseconds(20);
constexpr auto kHeadLimit = std::chrono::seconds(5);

int bind_loopback(int& port) {
  // WSA_FLAG_NO_HANDLE_INHERIT plays the part of SOCK_CLOEXEC: a child process does not inherit
  // the listening socket and so cannot keep the port open.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::runtime_error("raw server: socket failed");
  const int fd = static_cast<int>(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    throw std::runtime_error("raw server: bind failed");
  }
  // The port comes back in network byte order. On a little-endian machine port 8080 would read as
  // 36895 without ntohs.
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits up to one step for `fd` to become readable.
bool readable(int fd) {
  // A hang-up or error also makes the result positive, though only POLLRDNORM is asked for, so
  // callers learn of a closed connection from the recv that follows. A failed poll returns a
  // negative number and looks like a step with nothing to read.
  WSAPOLLFD p{sock(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, static_cast<int>(kStep.count())) > 0;
}

}  // namespace

std::string RawConnection::target() const {
  auto first = request_.find(' ');
  if (first == std::string::npos) return "";
  auto second = request_.find(' ', first + 1);
  if (second == std::string::npos) return "";
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from position 4,
  // "/a".
  return request_.substr(first + 1, second - first - 1);
}

bool RawConnection::read_head(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (request_.find("\r\n\r\n") == std::string::npos) {
    // Checked on every round, so a client that trickles bytes cannot stretch the limit: the
    // deadline is fixed at the start and does not move when data arrives.
    if (stopping_ || std::chrono::steady_clock::now() > end) return false;
    if (!readable(fd_)) continue;
    char buf[4096];
    int n = ::recv(sock(fd_), buf, sizeof buf, 0);
    if (n <= 0) return false;
    request_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping_) return false;
    WSAPOLLFD p{sock(fd_), POLLWRNORM, 0};
    if (::WSAPoll(&p, 1, static_cast<int>(kStep.count())) <= 0) continue;
    // No flag is needed against SIGPIPE here, as Windows has no such signal; a lost connection
    // shows as SOCKET_ERROR, which is negative.
    int n = ::send(sock(fd_), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::wait_closed(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    if (!readable(fd_)) continue;
    char buf[4096];
    if (::recv(sock(fd_), buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

bool RawConnection::pause(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_) return false;
    // The last slice is cut to the time left: 50 ms is slept as about 20, 20 and 10. If the end
    // passes between the loop's test and this line, the duration is negative and sleep_for returns
    // at once.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        kStep, std::chrono::duration_cast<std::chrono::milliseconds>(
                   end - std::chrono::steady_clock::now())));
  }
  return !stopping_;
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listen_fd_ = bind_loopback(port_);
  if (::listen(sock(listen_fd_), 16) != 0) {
    ::closesocket(sock(listen_fd_));
    throw std::runtime_error("raw server: listen failed");
  }
  // Started last, because run() uses the listening socket at once, and a throw above must not
  // leave a running thread behind.
  thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  thread_.join();
  ::closesocket(sock(listen_fd_));
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawServer::run() {
  while (!stopping_) {
    if (!readable(listen_fd_)) continue;
    SOCKET s = ::accept(sock(listen_fd_), nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    const int fd = static_cast<int>(s);
    ++connections_;
    RawConnection connection(fd, stopping_);
    // The script is skipped when the head does not arrive in time. The socket is closed once the
    // script returns, so a script that wants the connection held open has to wait inside itself.
    if (connection.read_head(kHeadLimit)) script_(connection);
    ::closesocket(s);
  }
}

int closed_port() {
  int port = 0;
  int fd = bind_loopback(port);
  ::closesocket(sock(fd));
  return port;
}

}  // namespace wrenpatch::testing
