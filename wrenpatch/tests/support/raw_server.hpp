// A loopback TCP server that answers each connection with a scripted byte exchange, for faults that
// an HTTP server library will not produce: headers of an exact size, bodies that stall or trickle,
// a proxy that refuses a tunnel.
//
// Connections are served one at a time on the server's own thread. Every wait is bounded, and the
// destructor stops the server even while a script is waiting for the client.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace wrenpatch::testing {

class RawConnection {
 public:
  RawConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // The request head as received, up to and including the blank line ("" if none came in time).
  const std::string& request() const { return request_; }
  // The request line's target ("GET <target> HTTP/1.1"), or "".
  std::string target() const;

  // Sends all bytes; false once the client has gone.
  bool send(std::string_view bytes);
  // Waits until the client closes the connection, at most `limit`; true if it closed.
  bool wait_closed(std::chrono::milliseconds limit);
  // Sleeps for `duration` unless the server is stopping; false if it is.
  bool pause(std::chrono::milliseconds duration);

 private:
  friend class RawServer;
  bool read_head(std::chrono::milliseconds limit);

  int fd_;
  const std::atomic<bool>& stopping_;
  std::string request_;
};

class RawServer {
 public:
  // Called once per accepted connection, after its request head has been read.
  using Script = std::function<void(RawConnection&)>;

  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void run();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
int closed_port();

}  // namespace wrenpatch::testing
