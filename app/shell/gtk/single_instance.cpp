#include "single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace shell {

namespace {

// FNV-1a: a short, stable name for a folder path of any length.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

sockaddr_un address(std::string_view identifier, const std::filesystem::path& data_dir,
                    socklen_t& length) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(fnv1a(data_dir.string())));
  // Abstract namespace: the name starts with a NUL byte and never appears in the file system.
  std::string name = std::string(1, '\0') + std::string(identifier).substr(0, 60) + "." +
                     std::to_string(::getuid()) + "." + hash;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return addr;
}

}  // namespace

wrenpatch::Result<int> claim_single_instance(std::string_view identifier,
                                             const std::filesystem::path& data_dir) {
  socklen_t length = 0;
  const sockaddr_un addr = address(identifier, data_dir, length);
  // The running instance may be ending just now; after a refused connection the name is free again
  // shortly, so try a few times.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(wrenpatch::Error::from_errno(errno).context("single instance"));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
      if (::listen(fd, 8) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(wrenpatch::Error::from_errno(err).context("single instance"));
      }
      return fd;
    }
    int err = errno;
    if (err != EADDRINUSE) {
      ::close(fd);
      return std::unexpected(wrenpatch::Error::from_errno(err).context("single instance"));
    }
    ::close(fd);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(wrenpatch::Error::from_errno(errno).context("single instance"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
      const char request[] = "activate\n";
      [[maybe_unused]] ssize_t n = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
      ::close(fd);
      return -1;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return wrenpatch::fail("single instance: another launcher holds the claim but does not answer");
}

bool take_activation(int listen_fd) {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace shell
