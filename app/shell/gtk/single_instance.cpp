#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

namespace shell {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRetryPause{20};

// FNV-1a: a short, stable name for a folder path of any length.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The folder as one spelling: symbolic links and `.`/`..` resolved as far as the folder exists,
// repeated and trailing separators gone.
std::string canonical_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(folder, ec);
  if (ec) canonical = folder.lexically_normal();
  std::string text = canonical.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// "<identifier>.<hash of the canonical data folder>"
std::string key(std::string_view identifier, const fs::path& data_dir) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(fnv1a(canonical_folder(data_dir))));
  return std::string(identifier.substr(0, 60)) + "." + hash;
}

struct Address {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// A file-system socket address; nothing when the path does not fit.
std::optional<Address> path_address(const std::string& path) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.addr.sun_path) return std::nullopt;
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

// An abstract socket address: the name starts with a NUL byte and never appears in the file system.
Address abstract_address(const std::string& name) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof a.addr.sun_path - 1);
  std::memcpy(a.addr.sun_path + 1, name.data(), n);
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

// `$XDG_RUNTIME_DIR` when it is a real folder of this user that nobody else may enter.
std::optional<std::string> private_runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir != '/') return std::nullopt;
  struct stat st {};
  if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return std::string(dir);
}

std::string reason(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

InstanceClaim unconfirmed(std::string why) {
  InstanceClaim c;
  c.outcome = InstanceClaim::Outcome::unconfirmed;
  c.reason = std::move(why);
  return c;
}

int new_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Binds and listens on `address`; the socket, or -1 with errno set.
int listen_on(const Address& address) {
  int fd = new_socket();
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0 ||
      ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
         peer.uid == ::getuid();
}

enum class Handover {
  done,     // a launcher of this user took the request
  foreign,  // the socket belongs to another user
  absent,   // nobody answers yet (no socket, not listening, a full queue): worth another try
};

// Asks the owner of `address` to come to the front, without ever waiting longer than `limit`.
Handover hand_over(const Address& address, std::chrono::milliseconds limit, int& err) {
  int fd = new_socket();
  if (fd < 0) {
    err = errno;
    return Handover::absent;
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    int so_error = ETIMEDOUT;
    socklen_t len = sizeof so_error;
    if (ready == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    rc = so_error == 0 ? 0 : -1;
    errno = so_error;
  }
  if (rc != 0) {
    err = errno;
    ::close(fd);
    return Handover::absent;
  }
  if (!same_user(fd)) {
    ::close(fd);
    return Handover::foreign;
  }
  const char request[] = "activate\n";
  [[maybe_unused]] ssize_t n = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
  return Handover::done;
}

std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The claim in the private runtime folder: whoever holds the lock owns the socket beside it.
InstanceClaim claim_in(const std::string& dir, const std::string& name,
                       const InstanceOptions& options) {
  const std::string lock_path = dir + "/" + name + ".lock";
  const std::string socket_path = dir + "/" + name + ".sock";
  const auto address = path_address(socket_path);
  if (!address) return unconfirmed("the runtime folder's path is too long for a socket");
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return unconfirmed(reason("cannot open the instance lock", errno));

  const auto deadline = Clock::now() + options.patience;
  int err = 0;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // This process owns the claim; a socket file still there was left by an owner that ended.
      ::unlink(socket_path.c_str());
      int fd = listen_on(*address);
      if (fd < 0) {
        err = errno;
        ::close(lock_fd);
        return unconfirmed(reason("cannot listen for activation requests", err));
      }
      InstanceClaim c;
      c.outcome = InstanceClaim::Outcome::claimed;
      c.listen_fd = fd;
      c.lock_fd = lock_fd;
      return c;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      err = errno;
      ::close(lock_fd);
      return unconfirmed(reason("cannot lock the instance lock", err));
    }
    // Another process holds the lock: the running launcher (which may still be setting up its
    // socket) or one that is ending right now.
    switch (hand_over(*address, left(deadline), err)) {
      case Handover::done: {
        ::close(lock_fd);
        InstanceClaim c;
        c.outcome = InstanceClaim::Outcome::other_instance;
        return c;
      }
      case Handover::foreign:
        ::close(lock_fd);
        return unconfirmed("the instance socket belongs to another user");
      case Handover::absent:
        break;
    }
    if (Clock::now() >= deadline) {
      ::close(lock_fd);
      return unconfirmed(reason("the running launcher does not answer", err));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

// The claim in the abstract namespace: the first to bind the name owns it; a name held by another
// user is not ours to hand over to.
InstanceClaim claim_abstract(const std::string& name, const InstanceOptions& options) {
  const Address address = abstract_address(name);
  const auto deadline = Clock::now() + options.patience;
  int err = 0;
  for (;;) {
    int fd = listen_on(address);
    if (fd >= 0) {
      InstanceClaim c;
      c.outcome = InstanceClaim::Outcome::claimed;
      c.listen_fd = fd;
      return c;
    }
    if (errno != EADDRINUSE)
      return unconfirmed(reason("cannot listen for activation requests", errno));
    switch (hand_over(address, left(deadline), err)) {
      case Handover::done: {
        InstanceClaim c;
        c.outcome = InstanceClaim::Outcome::other_instance;
        return c;
      }
      case Handover::foreign:
        return unconfirmed("another user holds the instance name");
      case Handover::absent:
        break;
    }
    if (Clock::now() >= deadline) {
      return unconfirmed(reason("the instance name is taken and its owner does not answer", err));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

std::string abstract_instance_name(std::string_view identifier, const fs::path& data_dir,
                                   uid_t uid) {
  const std::string k = key(identifier, data_dir);
  const std::size_t dot = k.rfind('.');
  return k.substr(0, dot) + "." + std::to_string(uid) + k.substr(dot);
}

InstanceClaim claim_single_instance(std::string_view identifier, const fs::path& data_dir,
                                    const InstanceOptions& options) {
  if (auto dir = private_runtime_dir()) return claim_in(*dir, key(identifier, data_dir), options);
  return claim_abstract(abstract_instance_name(identifier, data_dir, ::getuid()), options);
}

bool take_activation(int listen_fd) {
  bool activated = false;
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // nothing more pending
    }
    if (same_user(fd)) activated = true;
    ::close(fd);
  }
  return activated;
}

}  // namespace shell
