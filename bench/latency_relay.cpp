// latency_relay: a TCP relay on 127.0.0.1 that behaves like an internet access link, for the
// latency benchmark. Every accepted connection is joined to a target port on 127.0.0.1 (nginx), and
// each direction's bytes cross a simulated link before they are passed on:
//
//   - the link has one rate per direction, shared by all connections (like a home connection:
//     six downloads at once share its downstream rate); bytes are serialised onto it in the order
//     they arrive, in segments of at most 4 KiB;
//   - each segment is released a fixed delay after it has been serialised (propagation);
//   - a new connection pays its TCP handshake: nothing the client sends is forwarded before one
//     round trip (2 x delay) after the connection was accepted;
//   - the link's queue is bounded like a router's buffer (default: one bandwidth-delay product of
//     a round trip): while it is full the relay stops reading from the senders, so their own TCP
//     flow control holds them back and the relay's memory stays bounded.
//
//   latency_relay serve --target PORT [--listen PORT] [--delay-ms D] [--rate-mbit R]
//                       [--seconds S] [--queue-kib Q]
//       prints "listening 127.0.0.1:PORT" once ready; stops after S seconds (default 3600) or on
//       SIGTERM/SIGINT, then prints one line of totals:
//       "relay: connections=N peak=P exchanges=E most_exchanges=M up_bytes=U down_bytes=D"
//       (peak: most connections open at once; an exchange begins when a client sends after it
//       has been answered: requests one at a time; most_exchanges: on the busiest connection)
//   latency_relay selfcheck [--delay-ms D] [--rate-mbit R] [--seconds S]
//       measures the relay against its own settings with a private target: the first exchange on
//       a new connection, a ping-pong, bulk transfers each way and one shared by six connections;
//       prints measured beside configured and exits 1 when one is out of tolerance.
//
// One thread, epoll, non-blocking sockets; the release clock is a timerfd on CLOCK_MONOTONIC.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Nanos = std::int64_t;

Nanos now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Nanos{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "latency_relay: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) die("fcntl");
}

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A listening socket on 127.0.0.1:port (0: any free port); returns the fd and sets `port`.
int listen_on(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
  if (listen(fd, 512) < 0) die("listen");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_to(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    close(fd);
    return -1;
  }
  set_nodelay(fd);
  return fd;
}

struct Settings {
  double delay_ms = 20;
  double rate_mbit = 200;
  double seconds = 3600;
  std::uint64_t queue_kib = 0;  // 0: one bandwidth-delay product of a round trip
};

constexpr std::size_t kSegment = 4096;          // serialisation unit on the link
constexpr std::size_t kReadMax = 64 << 10;      // most read from a sender at one readiness
constexpr std::uint64_t kHalfCap = 8ull << 20;  // most held for one direction of a connection

// One direction of the link, shared by every connection.
struct Link {
  double bytes_per_ns = 0;
  Nanos delay = 0;
  std::uint64_t queue_limit = 0;  // bytes waiting to be serialised before senders are held back
  Nanos busy_until = 0;           // when the bytes admitted so far are all on the wire
  struct Segment {
    Nanos release;
    std::uint32_t conn;
    std::string bytes;  // empty with `fin`: the sender closed its side
    bool fin;
  };
  std::deque<Segment> in_flight;    // release times never decrease: the link is one FIFO
  std::vector<std::uint32_t> held;  // connections held back while the queue is full
  std::uint64_t total = 0;

  std::uint64_t backlog(Nanos now) const {
    if (busy_until <= now) return 0;
    return static_cast<std::uint64_t>(static_cast<double>(busy_until - now) * bytes_per_ns);
  }
  // When the queue will have room again.
  Nanos room_at() const {
    return busy_until - static_cast<Nanos>(static_cast<double>(queue_limit) / bytes_per_ns) + 1;
  }
  void admit(std::uint32_t conn, const char* data, std::size_t size, Nanos now) {
    for (std::size_t done = 0; done < size; done += kSegment) {
      std::size_t n = std::min(kSegment, size - done);
      busy_until = std::max(busy_until, now) +
                   static_cast<Nanos>(std::ceil(static_cast<double>(n) / bytes_per_ns));
      in_flight.push_back({busy_until + delay, conn, std::string(data + done, n), false});
    }
    total += size;
  }
  void admit_fin(std::uint32_t conn, Nanos now) {
    in_flight.push_back({std::max(busy_until, now) + delay, conn, {}, true});
  }
};

class Relay {
 public:
  Relay(const Settings& s, std::uint16_t listen_port, std::uint16_t target)
      : target_(target), handshake_(static_cast<Nanos>(2 * s.delay_ms * 1e6)) {
    for (Link& link : links_) {
      link.bytes_per_ns = s.rate_mbit * 1e6 / 8 / 1e9;
      link.delay = static_cast<Nanos>(s.delay_ms * 1e6);
      link.queue_limit =
          s.queue_kib
              ? s.queue_kib << 10
              : std::max<std::uint64_t>(64 << 10, static_cast<std::uint64_t>(s.rate_mbit * 1e6 / 8 *
                                                                             2 * s.delay_ms / 1e3));
    }
    port_ = listen_port;
    listen_fd_ = listen_on(port_);
    set_nonblocking(listen_fd_);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || timer_ < 0 || stop_fd_ < 0) die("epoll/timerfd/eventfd");
    watch(listen_fd_, kListen, EPOLLIN);
    watch(timer_, kTimer, EPOLLIN);
    watch(stop_fd_, kStop, EPOLLIN);
    end_ = now_ns() + static_cast<Nanos>(s.seconds * 1e9);
  }
  ~Relay() {
    for (auto& [id, conn] : conns_) {
      close(conn->fd[0]);
      close(conn->fd[1]);
    }
    close(listen_fd_);
    close(epoll_);
    close(timer_);
    close(stop_fd_);
  }

  std::uint16_t port() const { return port_; }
  // Ends run() from another thread or a signal handler's stand-in.
  void stop() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof one);
  }
  // Watches one more descriptor whose readiness ends run() (a signalfd).
  void stop_on(int fd) { watch(fd, kStop, EPOLLIN); }

  void run() {
    std::vector<epoll_event> events(256);
    while (true) {
      Nanos now = now_ns();
      if (now >= end_) break;
      release_due(now);
      arm_timer();
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        die("epoll_wait");
      }
      bool stop = false;
      for (int i = 0; i < n; ++i) {
        std::uint64_t tag = events[i].data.u64;
        std::uint32_t what = events[i].events;
        if (tag == kListen) {
          accept_all();
        } else if (tag == kTimer) {
          std::uint64_t ticks;
          [[maybe_unused]] auto r = read(timer_, &ticks, sizeof ticks);
        } else if (tag == kStop) {
          stop = true;
        } else {
          on_socket(static_cast<std::uint32_t>(tag >> 1), static_cast<int>(tag & 1), what);
        }
      }
      if (stop) break;
    }
  }

  std::string totals() const {
    std::uint64_t most = most_exchanges_;
    for (const auto& [id, conn] : conns_) most = std::max(most, conn->exchanges);
    return "relay: connections=" + std::to_string(accepted_) + " peak=" + std::to_string(peak_) +
           " exchanges=" + std::to_string(exchanges_) + " most_exchanges=" + std::to_string(most) +
           " up_bytes=" + std::to_string(links_[0].total) +
           " down_bytes=" + std::to_string(links_[1].total);
  }

 private:
  static constexpr std::uint32_t kGone = ~0u;  // a socket's mask once it is no longer watched
  static constexpr std::uint64_t kListen = ~0ull, kTimer = ~0ull - 1, kStop = ~0ull - 2;

  // half 0: client -> target (up), read from fd[0], written to fd[1];
  // half 1: target -> client (down), read from fd[1], written to fd[0].
  struct Half {
    std::string out;  // released, not yet written
    std::size_t out_off = 0;
    std::uint64_t in_link = 0;  // admitted to the link, not yet released
    bool eof = false;           // the sender closed its side (a FIN is on the link)
    bool fin_released = false;
    bool shut = false;  // the receiver was told (shutdown for writing)
    bool held = false;  // the link's queue is full
    std::size_t pending() const { return out.size() - out_off; }
  };
  struct Conn {
    std::uint32_t id;
    int fd[2];
    Half half[2];
    Nanos opens_at;  // the end of the simulated handshake
    std::uint32_t mask[2] = {0, 0};
    // Exchanges: the client sending after it has been answered begins a new one. With one
    // request at a time per connection (HTTP/1.1), each costs at least a round trip.
    std::uint64_t exchanges = 0;
    bool answered = true;
  };

  void watch(int fd, std::uint64_t tag, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
  }

  void accept_all() {
    while (true) {
      int client = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
        if (errno == EMFILE || errno == ENFILE) return;  // try again at the next readiness
        die("accept");
      }
      // The target is on loopback: a blocking connect is immediate (or refused at once).
      int server = connect_to(target_);
      if (server < 0) {
        close(client);
        continue;
      }
      set_nonblocking(server);
      set_nodelay(client);
      auto conn = std::make_unique<Conn>();
      conn->id = next_id_++;
      conn->fd[0] = client;
      conn->fd[1] = server;
      conn->opens_at = now_ns() + handshake_;
      opening_.push_back(conn->id);
      for (int side = 0; side < 2; ++side) watch(conn->fd[side], (Nanos{conn->id} << 1) | side, 0);
      Conn* c = conn.get();
      conns_.emplace(c->id, std::move(conn));
      ++accepted_;
      peak_ = std::max<std::uint64_t>(peak_, conns_.size());
      update_interest(*c, now_ns());
    }
  }

  Conn* find(std::uint32_t id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
  }

  // What each socket of the connection should be watched for, from the state of both halves.
  void update_interest(Conn& c, Nanos now) {
    std::uint32_t want[2] = {0, 0};
    for (int h = 0; h < 2; ++h) {
      const Half& half = c.half[h];
      bool may_read = !half.eof && !half.held && half.pending() + half.in_link < kHalfCap &&
                      (h == 1 || now >= c.opens_at);
      if (may_read) want[h] |= EPOLLIN;             // half h reads from fd[h]
      if (half.pending()) want[1 - h] |= EPOLLOUT;  // and writes to fd[1 - h]
    }
    for (int side = 0; side < 2; ++side) {
      if (want[side] == c.mask[side] || c.mask[side] == kGone) continue;
      epoll_event ev{};
      ev.events = want[side];
      ev.data.u64 = (Nanos{c.id} << 1) | side;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd[side], &ev);
      c.mask[side] = want[side];
    }
  }

  void drop(Conn& c) {
    most_exchanges_ = std::max(most_exchanges_, c.exchanges);
    close(c.fd[0]);
    close(c.fd[1]);
    conns_.erase(c.id);  // segments still on the link for it are discarded when released
  }

  void on_socket(std::uint32_t id, int side, std::uint32_t events) {
    Conn* c = find(id);
    if (!c) return;
    Nanos now = now_ns();
    if (events & EPOLLERR) {  // a reset or a failed send: the connection is over
      drop(*c);
      return;
    }
    if (events & (EPOLLOUT | EPOLLHUP)) {
      if (!flush(*c, 1 - side)) return;  // side is the receiver of half 1 - side
    }
    if (events & EPOLLHUP) {
      // Both directions of this socket are shut (its peer closed, and we shut our side after
      // the other half's end): epoll reports that at every wait, so take what is left to read
      // now and stop watching it.
      Half& in = c->half[side];
      while (!in.eof) {
        if (!read_from(*c, side, now, true)) return;
      }
      if (c->mask[side] != kGone) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd[side], nullptr);
        c->mask[side] = kGone;
      }
    } else if ((events & EPOLLIN) && (c->mask[side] & EPOLLIN)) {
      if (!read_from(*c, side, now)) return;
    }
    update_interest(*c, now);
  }

  // Reads what the link's queue has room for from half h's sender. False when the connection
  // was dropped.
  // `last`: the sender is gone, take what it left (the link's queue may then exceed its limit by
  // a socket buffer once).
  bool read_from(Conn& c, int h, Nanos now, bool last = false) {
    Link& link = links_[h];
    Half& half = c.half[h];
    std::uint64_t backlog = std::min(link.backlog(now), link.queue_limit);
    if (backlog >= link.queue_limit && !last) {
      half.held = true;
      link.held.push_back(c.id);
      return true;
    }
    std::size_t want = std::min<std::uint64_t>(
        kReadMax, std::max<std::uint64_t>(kSegment, link.queue_limit - backlog));
    buffer_.resize(want);
    ssize_t n = read(c.fd[h], buffer_.data(), want);
    if (n > 0) {
      if (h == 0 && c.answered) {
        c.answered = false;
        ++c.exchanges;
        ++exchanges_;
      }
      link.admit(c.id, buffer_.data(), static_cast<std::size_t>(n), now);
      half.in_link += static_cast<std::uint64_t>(n);
    } else if (n == 0) {
      half.eof = true;
      link.admit_fin(c.id, now);
    } else if (last || (errno != EAGAIN && errno != EINTR)) {
      drop(c);  // a reset: the other side sees its connection end too
      return false;
    }
    return true;
  }

  // Writes what half h has released to its receiver. False when the connection was dropped.
  bool flush(Conn& c, int h) {
    Half& half = c.half[h];
    int to = c.fd[1 - h];
    while (half.pending()) {
      ssize_t n = send(to, half.out.data() + half.out_off, half.pending(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        drop(c);
        return false;
      }
      half.out_off += static_cast<std::size_t>(n);
    }
    half.out.clear();
    half.out_off = 0;
    if (half.fin_released && !half.shut) {
      shutdown(to, SHUT_WR);
      half.shut = true;
    }
    if (c.half[0].shut && c.half[1].shut) {
      drop(c);
      return false;
    }
    return true;
  }

  void release_due(Nanos now) {
    while (!opening_.empty()) {
      Conn* c = find(opening_.front());
      if (c && c->opens_at > now) break;
      opening_.pop_front();
      if (c) update_interest(*c, now);
    }
    for (int h = 0; h < 2; ++h) {
      Link& link = links_[h];
      std::vector<std::uint32_t> touched;
      while (!link.in_flight.empty() && link.in_flight.front().release <= now) {
        Link::Segment seg = std::move(link.in_flight.front());
        link.in_flight.pop_front();
        Conn* c = find(seg.conn);
        if (!c) continue;
        Half& half = c->half[h];
        if (seg.fin) {
          half.fin_released = true;
        } else {
          half.in_link -= seg.bytes.size();
          half.out += seg.bytes;
          if (h == 1) c->answered = true;
        }
        if (touched.empty() || touched.back() != seg.conn) touched.push_back(seg.conn);
      }
      for (std::uint32_t id : touched) {
        Conn* c = find(id);
        if (c && flush(*c, h)) update_interest(*c, now);
      }
      if (!link.held.empty() && link.backlog(now) < link.queue_limit) {
        std::vector<std::uint32_t> held;
        held.swap(link.held);
        for (std::uint32_t id : held) {
          Conn* c = find(id);
          if (!c) continue;
          c->half[h].held = false;
          update_interest(*c, now);
        }
      }
    }
  }

  void arm_timer() {
    Nanos next = end_;
    if (!opening_.empty()) {
      if (Conn* c = find(opening_.front()))
        next = std::min(next, c->opens_at);
      else
        next = 0;  // a closed one at the front: handle at once
    }
    for (const Link& link : links_) {
      if (!link.in_flight.empty()) next = std::min(next, link.in_flight.front().release);
      if (!link.held.empty()) next = std::min(next, link.room_at());
    }
    itimerspec spec{};
    next = std::max<Nanos>(next, 1);
    spec.it_value.tv_sec = next / 1'000'000'000;
    spec.it_value.tv_nsec = next % 1'000'000'000;
    if (timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr) < 0) die("timerfd_settime");
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  Nanos handshake_;
  Nanos end_;
  int listen_fd_ = -1, epoll_ = -1, timer_ = -1, stop_fd_ = -1;
  Link links_[2];
  std::unordered_map<std::uint32_t, std::unique_ptr<Conn>> conns_;
  std::deque<std::uint32_t> opening_;
  std::uint32_t next_id_ = 1;
  std::uint64_t accepted_ = 0, peak_ = 0, exchanges_ = 0, most_exchanges_ = 0;
  std::string buffer_;
};

// ---- selfcheck: a private target and a client that measures the relay ----

bool read_exact(int fd, char* data, std::size_t size) {
  while (size) {
    ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
bool write_all(int fd, const char* data, std::size_t size) {
  while (size) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Commands, one byte then an 8-byte count where one is needed:
//   'P': echo every byte until the end;   'D' n: send n bytes and close;
//   'U' n: read n bytes, then answer one byte.
void serve_target(int fd) {
  std::string block(64 << 10, 'x');
  char cmd;
  std::uint64_t count = 0;
  if (!read_exact(fd, &cmd, 1)) return;
  if (cmd != 'P' && !read_exact(fd, reinterpret_cast<char*>(&count), sizeof count)) return;
  if (cmd == 'P') {
    char b;
    while (read_exact(fd, &b, 1) && write_all(fd, &b, 1)) {
    }
  } else if (cmd == 'D') {
    for (std::uint64_t done = 0; done < count;) {
      std::size_t n = std::min<std::uint64_t>(block.size(), count - done);
      if (!write_all(fd, block.data(), n)) return;
      done += n;
    }
  } else if (cmd == 'U') {
    for (std::uint64_t done = 0; done < count;) {
      ssize_t n = read(fd, block.data(), std::min<std::uint64_t>(block.size(), count - done));
      if (n <= 0) return;
      done += static_cast<std::uint64_t>(n);
    }
    write_all(fd, "k", 1);
  }
}

int open_with(std::uint16_t port, char cmd, std::uint64_t count) {
  int fd = connect_to(port);
  if (fd < 0) die("connect to the relay");
  std::string msg(1, cmd);
  if (cmd != 'P') msg.append(reinterpret_cast<const char*>(&count), sizeof count);
  write_all(fd, msg.data(), msg.size());
  return fd;
}

// Reads until the end; returns (first byte time, last byte time, bytes).
struct Received {
  Nanos first = 0, last = 0;
  std::uint64_t bytes = 0;
};
Received drain(int fd) {
  Received r;
  std::string block(256 << 10, '\0');
  while (true) {
    ssize_t n = read(fd, block.data(), block.size());
    if (n <= 0) break;
    Nanos t = now_ns();
    if (!r.bytes) r.first = t;
    r.last = t;
    r.bytes += static_cast<std::uint64_t>(n);
  }
  return r;
}

double ms(Nanos d) { return static_cast<double>(d) / 1e6; }

int selfcheck(const Settings& s) {
  std::uint16_t target_port = 0;
  int target_fd = listen_on(target_port);
  std::thread target([target_fd] {
    while (true) {
      int fd = accept4(target_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // the listening socket was shut down
      set_nodelay(fd);
      std::thread([fd] {
        serve_target(fd);
        close(fd);
      }).detach();
    }
  });
  Relay relay(s, 0, target_port);
  std::thread relay_thread([&relay] { relay.run(); });
  const std::uint16_t port = relay.port();
  const double rtt = 2 * s.delay_ms;
  const double rate = s.rate_mbit;
  bool ok = true;
  auto line = [&ok](const char* what, double measured, double configured, const char* unit,
                    double lo, double hi) {
    bool good = measured >= lo && measured <= hi;
    ok = ok && good;
    std::printf("  %-44s %9.2f %-6s configured %9.2f %-6s %s\n", what, measured, unit, configured,
                unit, good ? "ok" : "OUT OF TOLERANCE");
  };
  std::printf("relay selfcheck: %.1f ms each way, %.1f Mbit/s\n", s.delay_ms, rate);

  // The relay's own timing is exact; what shows here beyond it is the scheduler of a busy
  // machine, so medians are judged and the slowest is shown beside them.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto slowest = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  // New connections: the handshake's round trip, then the first exchange's.
  char b = 'a';
  std::vector<double> firsts, rtts;
  int fd = -1;
  for (int i = 0; i < 5; ++i) {
    if (fd >= 0) close(fd);
    Nanos t0 = now_ns();
    fd = open_with(port, 'P', 0);
    write_all(fd, &b, 1);
    read_exact(fd, &b, 1);
    firsts.push_back(ms(now_ns() - t0));
  }
  line("first exchange on a new connection, median of 5", median(firsts), 2 * rtt, "ms", 2 * rtt,
       2 * rtt * 1.05 + 2);
  std::printf("  %-44s %9.2f ms\n", "  slowest of 5", slowest(firsts));
  for (int i = 0; i < 20; ++i) {
    Nanos t = now_ns();
    write_all(fd, &b, 1);
    read_exact(fd, &b, 1);
    rtts.push_back(ms(now_ns() - t));
  }
  close(fd);
  line("ping-pong round trip, median of 20", median(rtts), rtt, "ms", rtt, rtt * 1.05 + 1);
  std::printf("  %-44s %9.2f ms\n", "  slowest of 20", slowest(rtts));

  // Bulk transfers of about three seconds' worth at the configured rate.
  const std::uint64_t bulk =
      std::max<std::uint64_t>(4 << 20, static_cast<std::uint64_t>(rate * 1e6 / 8 * 3));
  auto mbit = [](std::uint64_t bytes, Nanos d) {
    return static_cast<double>(bytes) * 8 / (static_cast<double>(d) / 1e9) / 1e6;
  };
  {
    int d = open_with(port, 'D', bulk);
    Received r = drain(d);
    close(d);
    line("download, one connection (first to last byte)", mbit(r.bytes, r.last - r.first), rate,
         "Mbit/s", rate * 0.95, rate * 1.02);
  }
  {
    std::vector<int> fds;
    for (int i = 0; i < 6; ++i) fds.push_back(open_with(port, 'D', bulk / 6));
    std::vector<Received> got(6);
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i) readers.emplace_back([&got, &fds, i] { got[i] = drain(fds[i]); });
    for (auto& t : readers) t.join();
    Nanos lo = got[0].first, hi = got[0].last;
    std::uint64_t bytes = 0;
    for (const auto& r : got) {
      lo = std::min(lo, r.first);
      hi = std::max(hi, r.last);
      bytes += r.bytes;
    }
    for (int f : fds) close(f);
    line("download, six connections sharing the link", mbit(bytes, hi - lo), rate, "Mbit/s",
         rate * 0.95, rate * 1.02);
  }
  {
    // The upload's time runs from the connection to the answer, less the handshake's round trip
    // (nothing is forwarded before it) and the answer's.
    Nanos t = now_ns();
    int u = open_with(port, 'U', bulk);
    std::string block(64 << 10, 'y');
    for (std::uint64_t done = 0; done < bulk; done += block.size()) {
      write_all(u, block.data(), std::min<std::uint64_t>(block.size(), bulk - done));
    }
    read_exact(u, &b, 1);
    Nanos took = now_ns() - t - static_cast<Nanos>(2 * rtt * 1e6);
    close(u);
    line("upload, one connection (less 2 RTT)", mbit(bulk, took), rate, "Mbit/s", rate * 0.95,
         rate * 1.02);
  }
  relay.stop();
  relay_thread.join();
  shutdown(target_fd, SHUT_RDWR);
  close(target_fd);
  target.join();
  std::printf("%s\n%s\n", relay.totals().c_str(), ok ? "selfcheck: ok" : "selfcheck: FAILED");
  return ok ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: latency_relay serve --target PORT [--listen PORT] [--delay-ms D]"
               " [--rate-mbit R] [--seconds S] [--queue-kib Q]\n"
               "       latency_relay selfcheck [--delay-ms D] [--rate-mbit R]\n");
  return 2;
}

bool number(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && std::isfinite(out) && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) return usage();
  std::string mode = argv[1];
  Settings s;
  double listen = 0, target = 0, queue = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    double v;
    if (!number(argv[i + 1], v)) return usage();
    if (key == "--delay-ms")
      s.delay_ms = v;
    else if (key == "--rate-mbit")
      s.rate_mbit = v;
    else if (key == "--seconds")
      s.seconds = v;
    else if (key == "--queue-kib")
      queue = v;
    else if (key == "--listen")
      listen = v;
    else if (key == "--target")
      target = v;
    else
      return usage();
  }
  if (s.rate_mbit <= 0 || listen > 65535 || target > 65535) return usage();
  s.queue_kib = static_cast<std::uint64_t>(queue);
  if (mode == "selfcheck") return selfcheck(s);
  if (mode != "serve" || target < 1) return usage();

  // SIGTERM and SIGINT end the relay through its event loop, so the totals are still printed.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sfd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sfd < 0) die("signalfd");
  Relay relay(s, static_cast<std::uint16_t>(listen), static_cast<std::uint16_t>(target));
  relay.stop_on(sfd);
  std::printf("listening 127.0.0.1:%u\n", relay.port());
  std::fflush(stdout);
  relay.run();
  std::printf("%s\n", relay.totals().c_str());
  return 0;
}
