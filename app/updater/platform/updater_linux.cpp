// The Linux side of the updater: this build's platform words, replacing the launcher's own
// executable with a verified download, and restarting it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "launcher_updater/updater.hpp"

namespace launcher::updater {
namespace {

using wrenpatch::Error;
using wrenpatch::fail;
using wrenpatch::Result;

namespace fs = std::filesystem;

// Closes a descriptor and removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void keep() { kept_ = true; }

 private:
  int fd_;
  std::string path_;
  bool kept_ = false;
};

Result<fs::path> launcher_executable(const UpdaterConfig& config) {
  if (config.executable.empty()) return current_executable();
  // Through a link, the file it points to is the launcher to replace.
  std::error_code ec;
  fs::path exe = fs::canonical(config.executable, ec);
  if (ec) return std::unexpected(Error(ec.message()).context("finding the launcher executable"));
  return exe;
}

}  // namespace

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error(ec.message()).context("finding the launcher executable"));
  return exe;
}

Target build_target() { return {"linux", LAUNCHER_UPDATER_ARCH, "appimage"}; }

Result<Handoff> install_update(std::span<const std::uint8_t> bytes, const UpdaterConfig& config) {
  if (installer_kind(bytes) != InstallerKind::elf) return fail(std::string(kInvalidBinaryFormat));
  auto exe = launcher_executable(config);
  if (!exe) return std::unexpected(exe.error());

  // Written beside the old executable so that the rename stays on one file system and replaces
  // it in one step: a crash leaves either the old launcher or the new one, never half of one.
  std::string name = (exe->parent_path() / ("." + exe->filename().string() + ".update-XXXXXX"));
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    return std::unexpected(Error::from_errno(errno).context(
        "cannot write the new launcher into " + exe->parent_path().string() +
        " (the folder must be writable to update the launcher)"));
  }
  TempFile temp(fd, name);
  auto failed = [&](const char* what) {
    return std::unexpected(Error::from_errno(errno).context(std::string(what) + " " + temp.path()));
  };

  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(temp.fd(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("writing");
    written += static_cast<std::size_t>(n);
  }
  struct stat old {};
  mode_t mode = ::stat(exe->c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
  if (::fchmod(temp.fd(), mode) != 0) return failed("setting the permissions of");
  if (::fsync(temp.fd()) != 0) return failed("flushing");
  if (temp.close() != 0) return failed("closing");
  if (::rename(temp.path().c_str(), exe->c_str()) != 0) {
    return std::unexpected(
        Error::from_errno(errno).context("replacing the launcher " + exe->string()));
  }
  temp.keep();
  // Make the rename itself durable.
  int dir = ::open(exe->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Handoff::replaced;
}

Error restart_launcher(const fs::path& executable, const std::vector<std::string>& args) {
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
