// The Linux side of the updater: this build's platform words, finding the file that holds the
// launcher's code, replacing it with a verified download, restarting into the new one, and
// replacing a small file in one step (the memory of the last installed update).
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "launcher_updater/updater.hpp"
#include "platform/file.hpp"

namespace launcher::updater {
namespace {

using wrenpatch::Error;
using wrenpatch::fail;
using wrenpatch::Result;
using wrenpatch::Status;

namespace fs = std::filesystem;
namespace platform = wrenpatch::platform;

// The new launcher is written in pieces of this size, with a look at the stop request between them.
constexpr std::size_t kWritePiece = std::size_t{4} << 20;

// The name prefix of the files written beside `launcher` while it is replaced.
std::string update_prefix(const fs::path& launcher) {
  return "." + launcher.filename().string() + ".update-";
}

// Makes a new file beside `launcher`, open and locked: the lock tells remove_stale_updates that a
// running update still writes it.
Result<platform::Replacement> make_temp_beside(const fs::path& launcher) {
  auto made = platform::Replacement::begin(launcher, update_prefix(launcher));
  if (!made) {
    return std::unexpected(std::move(made.error()).context(
        "cannot write the new launcher into " + launcher.parent_path().string() +
        " (the folder must be writable to update the launcher)"));
  }
  return made;
}

// A failure of one step on the new file `temp`, said with that step and the file.
std::unexpected<Error> failed(Error error, const char* what, const platform::Replacement& temp) {
  return std::unexpected(std::move(error).context(std::string(what) + " " + temp.path().string()));
}

// A code address of this program, looked up in /proc/self/maps.
void code_marker() {}

// "deadbeef-feedface r-xp 00001000 08:01 1234   /path/with spaces/launcher"
bool parse_maps_line(const std::string& line, std::uintptr_t& start, std::uintptr_t& end,
                     std::string& path) {
  char* rest = nullptr;
  start = std::strtoull(line.c_str(), &rest, 16);
  if (rest == nullptr || *rest != '-') return false;
  end = std::strtoull(rest + 1, &rest, 16);
  // Skip the permissions, offset, device and inode fields, then the blanks before the path.
  std::size_t at = static_cast<std::size_t>(rest - line.c_str());
  for (int field = 0; field < 4; ++field) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) return false;
    at = line.find(' ', at);
    if (at == std::string::npos) return false;
  }
  at = line.find_first_not_of(' ', at);
  path = at == std::string::npos ? "" : line.substr(at);
  return true;
}

}  // namespace

Result<fs::path> current_executable() {
  const auto address = reinterpret_cast<std::uintptr_t>(&code_marker);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string path;
    if (!parse_maps_line(line, start, end, path) || address < start || address >= end) continue;
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.empty() || path.front() != '/') break;
    if (path.ends_with(kDeleted)) {
      return fail(
          "finding the launcher executable: " + path.substr(0, path.size() - kDeleted.size()) +
          " was removed or replaced since the launcher started");
    }
    // Usually /proc/self/exe names the same file; started through the dynamic loader, it names
    // the loader, which must never be replaced.
    return fs::path(path);
  }
  return fail("finding the launcher executable: its code is not mapped from a file");
}

Target build_target() { return {"linux", LAUNCHER_UPDATER_ARCH, "appimage"}; }

Status check_replaceable(const fs::path& launcher) {
  struct stat file {};
  if (::stat(launcher.c_str(), &file) != 0) {
    return std::unexpected(Error::from_errno(errno).context("reading " + launcher.string()));
  }
  if (!S_ISREG(file.st_mode)) return fail(launcher.string() + " is not a regular file");
  // The real test: a file can be made beside it (no read-only mount, a folder this user may
  // write). Renaming over the launcher then needs no more, unless the folder is sticky.
  if (auto probe = make_temp_beside(launcher); !probe) return std::unexpected(probe.error());
  struct stat dir {};
  const uid_t me = ::geteuid();
  if (::stat(launcher.parent_path().c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
      me != 0 && file.st_uid != me && dir.st_uid != me) {
    return fail("cannot replace " + launcher.string() + ": its folder " +
                launcher.parent_path().string() + " lets only the file's owner replace it");
  }
  return {};
}

void remove_stale_updates(const fs::path& launcher) {
  const std::string prefix = update_prefix(launcher);
  std::error_code ec;
  for (fs::directory_iterator it(launcher.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // A file whose lock is free has no update writing it any more.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
    ::close(fd);
  }
}

Status replace_file(const fs::path& path, std::string_view text) {
  auto made = platform::Replacement::begin(path, path.filename().string() + ".");
  if (!made) return std::unexpected(std::move(made.error()).context("writing " + path.string()));
  platform::Replacement& temp = *made;
  if (auto s = temp.file().write_all(text.data(), text.size()); !s) {
    return failed(std::move(s.error()), "writing", temp);
  }
  if (auto s = temp.set_mode(0644); !s) {
    return failed(std::move(s.error()), "setting the permissions of", temp);
  }
  if (auto s = temp.file().sync(); !s) return failed(std::move(s.error()), "flushing", temp);
  const fs::path written = temp.path();
  if (auto s = temp.commit(); !s) {
    if (platform::exists(written)) {
      return std::unexpected(std::move(s.error()).context("replacing " + path.string()));
    }
    return failed(std::move(s.error()), "closing", temp);
  }
  return {};
}

Result<Handoff> install_update(std::span<const std::uint8_t> bytes, const UpdaterConfig& config) {
  if (auto program = check_elf_program(bytes, build_elf_machine()); !program) {
    return std::unexpected(program.error());
  }
  auto exe = launcher_file(config);
  if (!exe) return std::unexpected(exe.error());

  // Written beside the old executable so that the rename stays on one file system and replaces
  // it in one step: a crash leaves either the old launcher or the new one, never half of one.
  auto made = make_temp_beside(*exe);
  if (!made) return std::unexpected(made.error());
  platform::Replacement& temp = *made;

  for (std::size_t written = 0; written < bytes.size();) {
    if (config.stop.stop_requested()) {
      return fail("writing the new launcher stopped: the launcher is closing");
    }
    std::size_t piece = std::min(kWritePiece, bytes.size() - written);
    if (auto s = temp.file().write_all(bytes.data() + written, piece); !s) {
      return failed(std::move(s.error()), "writing", temp);
    }
    written += piece;
  }
  struct stat old {};
  mode_t mode = ::stat(exe->c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
  if (auto s = temp.set_mode(mode); !s) {
    return failed(std::move(s.error()), "setting the permissions of", temp);
  }
  if (auto s = temp.file().sync(); !s) return failed(std::move(s.error()), "flushing", temp);
  if (config.stop.stop_requested()) {
    return fail("writing the new launcher stopped: the launcher is closing");
  }
  const fs::path written = temp.path();
  if (auto s = temp.commit(); !s) {
    if (platform::exists(written)) {
      return std::unexpected(
          std::move(s.error()).context("replacing the launcher " + exe->string()));
    }
    return failed(std::move(s.error()), "closing", temp);
  }
  // Make the rename itself durable; the new launcher is in place either way.
  (void)platform::sync_dir(exe->parent_path());
  return Handoff::replaced;
}

Status check_startable(const fs::path& executable) {
  const std::string what = "the new launcher " + executable.string() + " cannot be started";
  int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno).context(what));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int stat_errno = errno;
    ::close(fd);
    return std::unexpected(Error::from_errno(stat_errno).context(what));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(what + ": it is not a regular file");
  }
  std::uint8_t header[64] = {};
  ssize_t n = ::pread(fd, header, sizeof header, 0);
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(Error::from_errno(read_errno).context(what));
  if (auto program = check_elf_program({header, static_cast<std::size_t>(n)}, build_elf_machine());
      !program) {
    return std::unexpected(std::move(program.error()).context(what));
  }
  // Execute permission for this user, which a file system mounted noexec also refuses.
  if (::faccessat(AT_FDCWD, executable.c_str(), X_OK, AT_EACCESS) != 0) {
    return std::unexpected(Error::from_errno(errno).context(what));
  }
  return {};
}

Error restart_launcher(const fs::path& executable, const std::vector<std::string>& args) {
  // Nothing of this process's beyond the standard streams goes to the new launcher: its window
  // connection, sockets, pipes and the single-instance lock are opened anew there.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11: mark each open descriptor.
    if (DIR* fds = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(fds);
      while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
      }
      ::closedir(fds);
    }
  }
  std::vector<std::string> owned;
  owned.push_back(executable.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(owned[0].c_str(), argv.data());
  return Error::from_errno(errno).context("restarting " + executable.string());
}

}  // namespace launcher::updater
