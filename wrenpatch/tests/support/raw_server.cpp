/*
 * Plays a scripted reply to each TCP client on the loopback interface, one connection after
 * another on a single background thread. The constructor binds and listens before it starts that
 * thread, which accepts a client, collects its request head and only then hands the connection to
 * the script. Server and connection share one stopping flag, which the waiting loops look at
 * between short polls. The destructor sets the flag, joins the thread and then closes the
 * listening socket, so the thread never polls a closed descriptor.
 */
#include "raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace wrenpatch::testing {
namespace {

constexpr auto kStep = std::chrono::milliseconds(20);
constexpr auto kHeadLimit = std::chrono::seconds(5);

int bind_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("raw server: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname below
  // reads back which one it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("raw server: bind failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits up to one step for `fd` to become readable.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(kStep.count())) > 0;
}

}  // namespace

std::string RawConnection::target() const {
  auto first = request_.find(' ');
  if (first == std::string::npos) return "";
  auto second = request_.find(' ', first + 1);
  if (second == std::string::npos) return "";
  return request_.substr(first + 1, second - first - 1);
}

bool RawConnection::read_head(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The search covers everything received so far, because the blank line may be split between two
  // receives, such as "\r\n" at the end of one and "\r\n" at the start of the next.
  while (request_.find("\r\n\r\n") == std::string::npos) {
    if (stopping_ || std::chrono::steady_clock::now() > end) return false;
    if (!readable(fd_)) continue;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    request_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping_) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kStep.count())) <= 0) continue;
    // MSG_NOSIGNAL turns a write to a client that has gone into an error return; without it
    // SIGPIPE would by default end the whole test process. A send may take only part of the bytes,
    // so the loop drops what was taken and goes on.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
    // Bytes that still arrive are read and dropped, since the end of the stream shows only after
    // them. A receive error, such as a reset, counts as closed too.
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

bool RawConnection::pause(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        kStep, std::chrono::duration_cast<std::chrono::milliseconds>(
                   end - std::chrono::steady_clock::now())));
  }
  return !stopping_;
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listen_fd_ = bind_loopback(port_);
  if (::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("raw server: listen failed");
  }
  thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawServer::run() {
  while (!stopping_) {
    if (!readable(listen_fd_)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the head is read, so a client that connects and sends nothing is included
    // although the script never runs for it.
    ++connections_;
    RawConnection connection(fd, stopping_);
    if (connection.read_head(kHeadLimit)) script_(connection);
    ::close(fd);
  }
}

int closed_port() {
  int port = 0;
  int fd = bind_loopback(port);
  ::close(fd);
  return port;
}

}  // namespace wrenpatch::testing
