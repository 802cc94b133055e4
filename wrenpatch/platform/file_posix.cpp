// POSIX implementation of the file layer. POSIX files always allow concurrent readers, writers
// and deletion, so "full sharing" needs no flags here.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "platform/file.hpp"
#include "platform/thread_exit.hpp"

namespace wrenpatch::platform {

// The calls that change files or make them durable. A test build that defines
// WRENPATCH_FILE_HOOKS supplies them itself (they record every call and can fail any of them, or
// drop what was never flushed); otherwise each is the system's call, inlined away.
namespace sys {
#ifdef WRENPATCH_FILE_HOOKS
int open(const char* path, int flags, mode_t mode = 0);
ssize_t write(int fd, const void* buf, std::size_t len);
ssize_t pwrite(int fd, const void* buf, std::size_t len, off_t offset);
int ftruncate(int fd, off_t length);
int fsync(int fd);
int syncfs(int fd);
int rename(const char* from, const char* to);
int unlink(const char* path);
int remove(const char* path);
int rmdir(const char* path);
int chmod(const char* path, mode_t mode);
void create_directories(const fs::path& path, std::error_code& ec);
void remove_all(const fs::path& path, std::error_code& ec);
#else
inline int open(const char* path, int flags, mode_t mode = 0) { return ::open(path, flags, mode); }
inline ssize_t write(int fd, const void* buf, std::size_t len) { return ::write(fd, buf, len); }
inline ssize_t pwrite(int fd, const void* buf, std::size_t len, off_t offset) {
  return ::pwrite(fd, buf, len, offset);
}
inline int ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
inline int fsync(int fd) { return ::fsync(fd); }
inline int syncfs(int fd) { return ::syncfs(fd); }
inline int rename(const char* from, const char* to) { return ::rename(from, to); }
inline int unlink(const char* path) { return ::unlink(path); }
inline int remove(const char* path) { return ::remove(path); }
inline int rmdir(const char* path) { return ::rmdir(path); }
inline int chmod(const char* path, mode_t mode) { return ::chmod(path, mode); }
inline void create_directories(const fs::path& path, std::error_code& ec) {
  fs::create_directories(path, ec);
}
inline void remove_all(const fs::path& path, std::error_code& ec) { fs::remove_all(path, ec); }
#endif
}  // namespace sys

namespace {

std::unexpected<Error> os_error(int err = errno) { return std::unexpected(Error::from_errno(err)); }

// The copy across file systems is read and written in pieces of this size; a stop request is
// honoured between pieces.
constexpr std::size_t kCopyPiece = 1 << 20;

// `move_replace` where a rename cannot cross from one file system to the other.
Status copy_across(const fs::path& from, const fs::path& to, const std::stop_token& stop) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return os_error();
  const fs::path temp = fs::path(to.native() + std::string(kCrossCopySuffix));
  Status copied = [&]() -> Status {
    auto in = File::open_read(from);
    if (!in) return std::unexpected(std::move(in.error()));
    in->advise_sequential();
    // A leftover of an earlier run (or a link put there) goes first; the new one is never
    // opened through a link.
    (void)sys::unlink(temp.c_str());
    auto out = File::open_create(temp);
    if (!out) return std::unexpected(std::move(out.error()));
    auto buffer = std::make_unique_for_overwrite<char[]>(kCopyPiece);
    for (;;) {
      if (stop.stop_requested()) return std::unexpected(Error::stopped());
      auto n = in->read(buffer.get(), kCopyPiece);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
      if (auto written = out->write_all(buffer.get(), *n); !written) return written;
    }
    if (sys::chmod(temp.c_str(), st.st_mode & 07777) != 0) return os_error();
    // The bytes are on the disk before the name replaces the old file.
    if (auto synced = out->sync(); !synced) return synced;
    return out->close();
  }();
  if (copied) copied = rename_replace(temp, to);
  if (!copied) {
    (void)sys::unlink(temp.c_str());
    return copied;
  }
  // The new file is in place; a staged copy that cannot be removed goes with its folder later.
  (void)sys::unlink(from.c_str());
  return {};
}

}  // namespace

void OwnedHandle::reset() noexcept {
  if (handle_ >= 0) ::close(std::exchange(handle_, -1));
}

Result<File> File::open_read(const fs::path& path) { return open_flags(path, O_RDONLY); }
Result<File> File::open_write(const fs::path& path) { return open_flags(path, O_WRONLY); }
Result<File> File::open_create(const fs::path& path) {
  return open_flags(path, O_WRONLY | O_CREAT | O_NOFOLLOW);
}
Result<File> File::create_truncate(const fs::path& path) {
  return open_flags(path, O_WRONLY | O_CREAT | O_TRUNC);
}

Result<std::size_t> File::read_at(void* buf, std::size_t len, std::uint64_t offset) const {
  for (;;) {
    ssize_t n = ::pread(fd(), buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error();
  }
}

Result<std::size_t> File::read(void* buf, std::size_t len) const {
  for (;;) {
    ssize_t n = ::read(fd(), buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error();
  }
}

Status File::write_all_at(const void* buf, std::size_t len, std::uint64_t offset) const {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = sys::pwrite(fd(), p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return os_error(EIO);
    p += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status File::write_all(const void* buf, std::size_t len) const {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = sys::write(fd(), p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return os_error(EIO);
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

Status File::set_length(std::uint64_t length) const {
  if (sys::ftruncate(fd(), static_cast<off_t>(length)) != 0) return os_error();
  return {};
}

Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd(), &st) != 0) return os_error();
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::sync() const {
  if (sys::fsync(fd()) != 0) return os_error();
  return {};
}

void File::advise_sequential() const { (void)::posix_fadvise(fd(), 0, 0, POSIX_FADV_SEQUENTIAL); }

void File::start_writeback(std::uint64_t offset, std::uint64_t length) const {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(fd(), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

Status File::close() {
  if (!handle_) return {};
  int fd = handle_.release();
  if (::close(fd) != 0 && errno != EINTR) return os_error();
  return {};
}

Result<File> File::create_new_locked(const fs::path& path) {
  auto file = open_flags(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!file) return file;
  int rc;
  do {
    rc = ::flock(file->fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Nobody else can hold the lock of a file made just now; a failure would be the system's.
  if (rc != 0) {
    const int err = errno;
    (void)sys::unlink(path.c_str());
    return os_error(err);
  }
  return file;
}

Status Replacement::set_mode(std::uint32_t mode) const {
  // Through the open file, not its name, which another process could have replaced meanwhile.
  if (::fchmod(file_.fd(), static_cast<mode_t>(mode)) != 0) return os_error();
  return {};
}

Result<File> File::open_flags(const fs::path& path, int flags) {
  for (;;) {
    int fd = sys::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) return File(fd);
    if (errno != EINTR) return os_error();
  }
}

Kind kind_of(const fs::path& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    if (errno == ENOENT) {
      // A dangling link is something, and in the way.
      return follow && ::lstat(path.c_str(), &st) == 0 ? Kind::other : Kind::none;
    }
    return Kind::other;
  }
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  if (S_ISLNK(st.st_mode)) return Kind::link;
  return Kind::other;
}

bool others_may_read(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

Result<std::vector<std::string>> list_non_folders(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (status.type() == fs::file_type::directory) continue;
    found.push_back(it->path().lexically_relative(folder).generic_string());
  }
  if (ec) return std::unexpected(Error(ec.message()));
  return found;
}

Hold Hold::of(const fs::path& path) {
#ifdef O_PATH
  // A path-only descriptor: no access to the contents is needed, and none is asked for.
  const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
#else
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
#endif
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return Hold(fd);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& path) {
  int fd;
  do {
    fd = sys::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error();
  // flock locks belong to the open file description: a second open in this process conflicts too.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return std::optional<FileLock>(FileLock(fd));
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return std::optional<FileLock>();
  return os_error(err);
}

Result<std::uint64_t> file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error();
  return static_cast<std::uint64_t>(st.st_size);
}

Result<FileInfo> file_info(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error();
  return FileInfo{static_cast<std::uint64_t>(st.st_size), (st.st_mode & S_IXUSR) != 0};
}

bool exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<DiskSpace> disk_space(const fs::path& path) {
  std::error_code ec;
  fs::path at = fs::absolute(path, ec);
  if (ec) at = path;
  for (;;) {
    struct statvfs st {};
    if (::statvfs(at.c_str(), &st) == 0) {
      const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
      return DiskSpace{static_cast<std::uint64_t>(st.f_bavail) * unit, unit};
    }
    const int err = errno;
    fs::path parent = at.parent_path();
    if ((err != ENOENT && err != ENOTDIR) || parent.empty() || parent == at) return os_error(err);
    at = std::move(parent);
  }
}

Result<std::uint64_t> allocated_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_error();
  // st_blocks counts units of 512 bytes on every system that has it.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

Status create_dirs(const fs::path& path) {
  std::error_code ec;
  sys::create_directories(path, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  return {};
}

Status rename_replace(const fs::path& from, const fs::path& to) {
  if (sys::rename(from.c_str(), to.c_str()) != 0) return os_error();
  return {};
}

// rename replaces an empty folder at `to` and refuses one with anything in it.
Result<bool> rename_folder(const fs::path& from, const fs::path& to) {
  if (sys::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EXDEV) return false;
  return os_error();
}

Status move_replace(const fs::path& from, const fs::path& to, const std::stop_token& stop) {
  if (sys::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return os_error();
  return copy_across(from, to, stop);
}

Status remove_file(const fs::path& path) {
  if (sys::remove(path.c_str()) != 0) return os_error();
  return {};
}

// rmdir never follows a link in the last place: a link to a folder is refused (ENOTDIR).
Status remove_empty_folder(const fs::path& path) {
  if (sys::rmdir(path.c_str()) != 0) return os_error();
  return {};
}

Status remove_tree(const fs::path& path) {
  std::error_code ec;
  sys::remove_all(path, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  return {};
}

Status sync_dir(const fs::path& path) {
  int fd = sys::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error();
  int rc = sys::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return os_error(err);
  return {};
}

namespace {

// syncfs of the file system that holds the folder `folder`: 0, or the errno value of the failure.
int sync_file_system(const char* folder) {
  int fd = sys::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = sys::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

Status flush_to_disk(std::span<const fs::path> files) {
  if (files.empty()) return {};
  // One folder on each file system that holds one of the files, found through the files' folders
  // (links followed: a folder moved to another disk behind a link counts as that disk). Files of
  // one folder usually come one after the other, so most are passed over without a lookup.
  std::unordered_set<fs::path::string_type> folders;
  std::vector<dev_t> devices;
  fs::path::string_type last;
  bool no_syncfs = false;
  for (const auto& path : files) {
    fs::path::string_type folder = path.parent_path().native();
    if (folder.empty()) folder.push_back('.');
    if (&path != files.data() && folder == last) continue;
    last = folder;
    if (!folders.insert(folder).second) continue;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return os_error();
    if (std::ranges::find(devices, st.st_dev) != devices.end()) continue;
    devices.push_back(st.st_dev);
    const int err = sync_file_system(folder.c_str());
    if (err == ENOSYS) {
      no_syncfs = true;
      break;
    }
    if (err != 0) return os_error(err);
  }
  if (!no_syncfs) return {};
  // Without syncfs: every file still there, then every folder on the way to one of the files (a
  // removed file's folder included). A name is durable only with the names of the folders above
  // it, and a folder may have been renamed into place whole, with the files in it.
  std::vector<fs::path> dirs;
  std::unordered_set<fs::path::string_type> seen;
  for (const auto& path : files) {
    for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (!seen.insert(dir.native()).second) break;  // and the folders above it, too
      dirs.push_back(dir);
      if (dir == dir.root_path()) break;
    }
    auto file = File::open_read(path);
    if (!file && !platform::exists(path)) continue;
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto synced = file->sync(); !synced) return synced;
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const auto& dir : dirs) {
    if (auto synced = sync_dir(dir); !synced) return synced;
  }
  return {};
}

Status set_executable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error();
  // Give execute permission to everyone who may read the file.
  mode_t mode = st.st_mode & 07777;
  mode |= (mode & 0444) >> 2;
  if (sys::chmod(path.c_str(), mode) != 0) return os_error();
  return {};
}

}  // namespace wrenpatch::platform

// --- Thread exit ---------------------------------------------------------------------------------

namespace wrenpatch::platform {
namespace {

// glibc runs thread_local destructors while the thread's storage is still there.
struct ExitCalls {
  std::vector<std::pair<void (*)(void*), void*>> calls;
  ~ExitCalls() {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) it->first(it->second);
  }
};
thread_local ExitCalls t_exit_calls;

}  // namespace

void at_thread_exit(void (*fn)(void*), void* arg) { t_exit_calls.calls.emplace_back(fn, arg); }

}  // namespace wrenpatch::platform
