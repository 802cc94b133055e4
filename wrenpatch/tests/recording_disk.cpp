#include "recording_disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/file.hpp"

namespace wrenpatch::testing {

namespace {

// Reads at explicit offsets, so the descriptor's own position neither matters nor moves. An error
// ends the loop as the end of the file does, and what was read so far is returned.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

// A file that cannot be opened gives the same empty string as an empty file.
std::string read_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

// Where an open descriptor's file is now, as the system names it.
fs::path path_of(int fd) {
  // The kernel keeps this link current across renames, so a descriptor opened on a draft reports
  // the new name once the draft has moved. An unreadable link gives an empty path, which watched()
  // turns down, so such a call runs unrecorded.
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? fs::path() : path;
}

// Compares whole components: /tmp/game/a is below /tmp/game, but /tmp/game2 is not, although its
// text starts the same. A root counts as below itself.
bool below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::string_view op_name(DiskOp op) {
  switch (op) {
    case DiskOp::create:
      return "create";
    case DiskOp::write:
      return "write";
    case DiskOp::truncate:
      return "truncate";
    case DiskOp::flush_file:
      return "flush file";
    case DiskOp::flush_folder:
      return "flush folder";
    case DiskOp::flush_all:
      return "flush all";
    case DiskOp::rename:
      return "rename";
    case DiskOp::remove:
      return "remove";
    case DiskOp::make_folders:
      return "make folders";
    case DiskOp::remove_tree:
      return "remove tree";
    case DiskOp::set_mode:
      return "set mode";
  }
  return "?";
}

std::string describe(const DiskCall& call) {
  std::string text(op_name(call.op));
  text += " " + call.path.string();
  if (!call.to.empty()) text += " -> " + call.to.string();
  if (call.failed != 0) text += " (failed: " + std::string(std::strerror(call.failed)) + ")";
  return text;
}

RecordingDisk& RecordingDisk::get() {
  static RecordingDisk disk;
  return disk;
}

// Whatever the roots hold now counts as durable, so a run starts with nothing waiting for a flush.
// Faults armed earlier are cleared here, so cut_at and fail_at must come after watch.
void RecordingDisk::watch(std::vector<fs::path> roots, Check check) {
  std::lock_guard lock(mutex_);
  roots_.clear();
  nodes_.clear();
  ids_.clear();
  log_.clear();
  violations_.clear();
  cut_.reset();
  fail_.reset();
  check_ = std::move(check);
  for (auto& root : roots) {
    const fs::path canonical = fs::weakly_canonical(root);
    struct stat st {};
    // A missing root is made directly, not through the hooks, so it takes no position in the log.
    if (::lstat(canonical.c_str(), &st) != 0) {
      fs::create_directories(canonical);
      ::lstat(canonical.c_str(), &st);
    }
    roots_.emplace_back(canonical, id_of(st.st_dev, st.st_ino, true));
    snapshot(canonical);
  }
  watching_ = true;
}

void RecordingDisk::cut_at(std::size_t position) {
  std::lock_guard lock(mutex_);
  cut_ = position;
}

void RecordingDisk::fail_at(std::size_t position, int err) {
  std::lock_guard lock(mutex_);
  fail_ = {position, err};
}

// watch does not reset this, so one setting holds over many runs until it is set back.
void RecordingDisk::without_syncfs(bool without) {
  std::lock_guard lock(mutex_);
  without_syncfs_ = without;
}

bool RecordingDisk::has_syncfs() const {
  std::lock_guard lock(mutex_);
  return !without_syncfs_;
}

// The log, the violations and the model stay readable until the next watch.
void RecordingDisk::stop() {
  std::lock_guard lock(mutex_);
  watching_ = false;
  check_ = {};
}

// Failed calls count as well, so this is also the position that the next call will get.
std::size_t RecordingDisk::calls() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::vector<DiskCall> RecordingDisk::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// The cut happened only if some call reached it: with cut_at(7) and seven calls made, positions 0
// to 6 all ran and this is false.
bool RecordingDisk::power_was_cut() const {
  std::lock_guard lock(mutex_);
  return cut_ && log_.size() > *cut_;
}

std::vector<std::string> RecordingDisk::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

// Only the text of the path is normalized here, while the roots are canonical, so a relative path
// or one that goes through a symlink to a root does not match.
bool RecordingDisk::watched(const fs::path& path) const {
  if (!watching_ || path.empty()) return false;
  const fs::path normal = path.lexically_normal();
  for (const auto& [root, node] : roots_) {
    if (below(normal, root)) return true;
  }
  return false;
}

// Gives the call its position and decides its fate; the caller holds the lock. With cut_at(3),
// calls 0 to 2 run and call 3 and all later ones get EIO; with fail_at(3, ENOSPC), only call 3
// fails and call 4 runs again.
int RecordingDisk::next(DiskCall call) {
  const std::size_t position = log_.size();
  if (cut_ && position >= *cut_) {
    call.failed = EIO;
  } else if (fail_ && fail_->first == position) {
    call.failed = fail_->second;
  }
  // A call that is going to fail changes nothing, so only calls that will run are checked. The
  // check may call durable_file, which locks the mutex again on this thread, so the mutex has to
  // be recursive.
  if (call.failed == 0 && check_) {
    if (auto wrong = check_(call)) {
      violations_.push_back("before call " + std::to_string(position) + " (" + describe(call) +
                            "): " + *wrong);
    }
  }
  const int failed = call.failed;
  log_.push_back(std::move(call));
  return failed;
}

// Nodes have numbers of their own because the system reuses inode numbers: a new file on a freed
// inode must not inherit the durable bytes of the old one.
std::uint64_t RecordingDisk::id_of(dev_t dev, ino_t ino, bool folder) {
  auto [it, added] = ids_.try_emplace({dev, ino}, next_id_);
  if (added) {
    Node& node = nodes_[next_id_++];
    node.folder = folder;
  }
  return it->second;
}

void RecordingDisk::snapshot(const fs::path& path) { snapshot_one(path, true); }

// Makes the present state of one path durable. Without `recurse`, a folder's list of names is
// taken but its children keep the bytes and modes they had in the model, as with a flush of the
// folder alone.
void RecordingDisk::snapshot_one(const fs::path& path, bool recurse) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  const bool folder = S_ISDIR(st.st_mode);
  const std::uint64_t id = id_of(st.st_dev, st.st_ino, folder);
  Node& node = nodes_[id];
  node.folder = folder;
  node.mode = st.st_mode & 07777;
  if (!folder) {
    node.bytes = S_ISREG(st.st_mode) ? read_path(path) : std::string();
    return;
  }
  std::map<std::string, std::uint64_t> entries;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat child {};
    if (::lstat(it->path().c_str(), &child) != 0) continue;
    // A child seen here for the first time gets a node without bytes. If a new file of 100 bytes
    // was never flushed but its folder was, the name is durable and the file is empty after a cut.
    entries[it->path().filename().string()] =
        id_of(child.st_dev, child.st_ino, S_ISDIR(child.st_mode));
    if (recurse) snapshot_one(it->path(), true);
  }
  // The list is replaced whole, so names removed or moved away stay durable until this point and
  // are dropped now.
  nodes_[id].entries = std::move(entries);
}

std::vector<std::pair<dev_t, ino_t>> RecordingDisk::inodes_below(const fs::path& path) const {
  std::vector<std::pair<dev_t, ino_t>> found;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return found;
  found.emplace_back(st.st_dev, st.st_ino);
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      auto more = inodes_below(it->path());
      found.insert(found.end(), more.begin(), more.end());
    }
  }
  return found;
}

// Only the link from inode to node goes. The node itself must stay, because a durable folder list
// may still name it until that folder is flushed.
void RecordingDisk::forget(const std::vector<std::pair<dev_t, ino_t>>& inodes) {
  for (const auto& key : inodes) ids_.erase(key);
}

std::optional<std::uint64_t> RecordingDisk::root_node(const fs::path& path, fs::path& rest) const {
  const fs::path normal = path.lexically_normal();
  for (const auto& [root, node] : roots_) {
    if (below(normal, root)) {
      rest = normal.lexically_relative(root);
      return node;
    }
  }
  return std::nullopt;
}

// Follows the durable names down from the root, never the live ones: a renamed file is still found
// under its old name, and not under the new one, until the folders are flushed.
std::optional<std::string> RecordingDisk::durable_file(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  fs::path rest;
  auto node = root_node(path, rest);
  if (!node) return std::nullopt;
  std::uint64_t at = *node;
  for (const auto& part : rest) {
    // The root's own relative path is a single dot, which leads nowhere further.
    if (part == ".") continue;
    const Node& here = nodes_.at(at);
    if (!here.folder) return std::nullopt;
    auto it = here.entries.find(part.string());
    if (it == here.entries.end()) return std::nullopt;
    at = it->second;
  }
  const Node& found = nodes_.at(at);
  if (found.folder) return std::nullopt;
  return found.bytes;
}

// Goes by the live name to the inode, so it tells whether the bytes are durable even when the name
// is not. A file that no flush has touched, neither its own nor its folder's, gives nullopt.
std::optional<std::string> RecordingDisk::durable_bytes_of(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const auto it = ids_.find({st.st_dev, st.st_ino});
  if (it == ids_.end()) return std::nullopt;
  return nodes_.at(it->second).bytes;
}

// Folders show only as prefixes of their files, so an empty folder leaves no entry.
void RecordingDisk::collect(std::uint64_t node, const std::string& prefix,
                            std::map<std::string, std::string>& out) const {
  const Node& here = nodes_.at(node);
  if (!here.folder) {
    out[prefix] = here.bytes;
    return;
  }
  for (const auto& [name, child] : here.entries) {
    collect(child, prefix.empty() ? name : prefix + "/" + name, out);
  }
}

std::map<std::string, std::string> RecordingDisk::durable_tree(const fs::path& root) const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> out;
  fs::path rest;
  auto node = root_node(fs::weakly_canonical(root), rest);
  if (node) collect(*node, "", out);
  return out;
}

// Turns the real folders into what a power cut would have left. The rebuilt files have new inodes
// that the model does not know, so another watch must come before the next recorded run.
void RecordingDisk::restore_durable() {
  std::lock_guard lock(mutex_);
  watching_ = false;
  check_ = {};
  for (const auto& [root, id] : roots_) {
    // Gathered first: the model refers to the inodes that are about to go.
    struct Item {
      std::string rel;
      bool folder;
      std::string bytes;
      mode_t mode;
    };
    std::vector<Item> items;
    std::function<void(std::uint64_t, const std::string&)> walk = [&](std::uint64_t at,
                                                                      const std::string& rel) {
      const Node& node = nodes_.at(at);
      // A folder is listed before its contents, so each parent exists by the time its children are
      // made. The root has an empty name and is left out: it is emptied, not replaced.
      if (!rel.empty()) items.push_back({rel, node.folder, node.bytes, node.mode});
      if (!node.folder) return;
      for (const auto& [name, child] : node.entries) {
        walk(child, rel.empty() ? name : rel + "/" + name);
      }
    };
    walk(id, "");
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    for (const Item& item : items) {
      const fs::path path = root / item.rel;
      if (item.folder) {
        fs::create_directory(path);
      } else {
        std::ofstream(path, std::ios::binary)
            .write(item.bytes.data(), static_cast<std::streamsize>(item.bytes.size()));
      }
      ::chmod(path.c_str(), item.mode);
    }
  }
}

// The hooks, called by the POSIX file layer of this program in place of the system's calls.
struct RecordingDisk::Hooked {
  // Runs `real` (the system's call) unless the disk fails it, which then returns -1 with errno set;
  // `after` runs under the lock once the call succeeded. A recorded flush (`model_only`) changes
  // the model alone: what is durable is the model's business, and the real disk is spared.
  template <class Real, class After>
  static auto run(DiskCall call, Real real, After after, bool model_only = false)
      -> decltype(real()) {
    RecordingDisk& disk = get();
    // Held over the check, the call and the model's update, so the log keeps the order in which
    // calls took effect even with several threads.
    std::lock_guard lock(disk.mutex_);
    // One watched end is enough, so a rename into or out of a root is recorded.
    if (!disk.watched(call.path) && !disk.watched(call.to)) return real();
    if (const int err = disk.next(std::move(call)); err != 0) {
      errno = err;
      return -1;
    }
    auto result = model_only ? decltype(real())(0) : real();
    // The model moves only on success; a call that the system itself refuses is in the log but
    // leaves durable state as it was.
    if (result >= 0) after(disk);
    return result;
  }

  // For the calls that report through an error_code.
  template <class Real, class After>
  static void run_ec(DiskCall call, std::error_code& ec, Real real, After after) {
    const int rc = run(
        std::move(call),
        [&] {
          real();
          return ec ? -1 : 0;
        },
        after);
    // A failure from the recorder leaves `ec` clear and has only errno to tell it. A real failure
    // has already set `ec`, which is kept.
    if (rc != 0 && !ec) ec = std::error_code(errno, std::system_category());
  }

  static void flushed_fd(RecordingDisk& disk, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      disk.snapshot_one(path_of(fd), false);
      return;
    }
    // A file not seen before gets its node here: its bytes are durable from now on, but no durable
    // folder names it yet.
    Node& node = disk.nodes_[disk.id_of(st.st_dev, st.st_ino, false)];
    node.mode = st.st_mode & 07777;
    // Through the descriptor's own entry: the file may be open for writing only.
    node.bytes = read_path("/proc/self/fd/" + std::to_string(fd));
  }

  static void forget(RecordingDisk& disk, const std::vector<std::pair<dev_t, ino_t>>& gone) {
    disk.forget(gone);
  }

  static void flushed_all(RecordingDisk& disk) {
    for (const auto& [root, id] : disk.roots_) disk.snapshot(root);
  }

  // What goes away when `path` is removed or replaced.
  static std::vector<std::pair<dev_t, ino_t>> victims(const RecordingDisk& disk, const char* path) {
    std::lock_guard lock(disk.mutex_);
    if (!disk.watching_) return {};
    return disk.inodes_below(path);
  }
};

}  // namespace wrenpatch::testing

namespace wrenpatch::platform::sys {

using testing::DiskCall;
using testing::DiskOp;
using testing::RecordingDisk;
using Hooked = RecordingDisk::Hooked;

namespace {
void nothing(RecordingDisk&) {}
}  // namespace

int open(const char* path, int flags, mode_t mode) {
  // An open that can neither create nor truncate changes nothing on disk, so it takes no position
  // and cannot be failed.
  if ((flags & (O_CREAT | O_TRUNC)) == 0) return ::open(path, flags, mode);
  return Hooked::run(
      DiskCall{DiskOp::create, path, {}}, [&] { return ::open(path, flags, mode); }, nothing);
}

ssize_t write(int fd, const void* buf, std::size_t len) {
  // Written bytes do not touch the model; they count as durable only after a flush.
  return Hooked::run(
      DiskCall{DiskOp::write, testing::path_of(fd), {}}, [&] { return ::write(fd, buf, len); },
      nothing);
}

ssize_t pwrite(int fd, const void* buf, std::size_t len, off_t offset) {
  return Hooked::run(
      DiskCall{DiskOp::write, testing::path_of(fd), {}},
      [&] { return ::pwrite(fd, buf, len, offset); }, nothing);
}

int ftruncate(int fd, off_t length) {
  return Hooked::run(
      DiskCall{DiskOp::truncate, testing::path_of(fd), {}}, [&] { return ::ftruncate(fd, length); },
      nothing);
}

int fsync(int fd) {
  struct stat st {};
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  return Hooked::run(
      DiskCall{folder ? DiskOp::flush_folder : DiskOp::flush_file, testing::path_of(fd), {}},
      [&] { return ::fsync(fd); }, [&](RecordingDisk& disk) { Hooked::flushed_fd(disk, fd); },
      true);
}

int syncfs(int fd) {
  // Refused before it is recorded, so the sweep's positions cover only the flushes that the file
  // layer makes instead.
  if (!RecordingDisk::get().has_syncfs()) {
    errno = ENOSYS;
    return -1;
  }
  return Hooked::run(
      DiskCall{DiskOp::flush_all, testing::path_of(fd), {}}, [&] { return ::syncfs(fd); },
      Hooked::flushed_all, true);
}

int rename(const char* from, const char* to) {
  auto gone = Hooked::victims(RecordingDisk::get(), to);
  struct stat st {};
  // When both names lead to the same inode, the rename removes nothing, and forgetting it would
  // lose the durable bytes of a live file.
  if (::lstat(from, &st) == 0) std::erase(gone, std::pair{st.st_dev, st.st_ino});
  return Hooked::run(
      DiskCall{DiskOp::rename, from, to}, [&] { return ::rename(from, to); },
      [&](RecordingDisk& disk) { Hooked::forget(disk, gone); });
}

int unlink(const char* path) {
  auto gone = Hooked::victims(RecordingDisk::get(), path);
  return Hooked::run(
      DiskCall{DiskOp::remove, path, {}}, [&] { return ::unlink(path); },
      [&](RecordingDisk& disk) { Hooked::forget(disk, gone); });
}

int remove(const char* path) {
  auto gone = Hooked::victims(RecordingDisk::get(), path);
  return Hooked::run(
      DiskCall{DiskOp::remove, path, {}}, [&] { return ::remove(path); },
      [&](RecordingDisk& disk) { Hooked::forget(disk, gone); });
}

int rmdir(const char* path) {
  return Hooked::run(DiskCall{DiskOp::remove, path, {}}, [&] { return ::rmdir(path); }, nothing);
}

int chmod(const char* path, mode_t mode) {
  // The new mode becomes durable with the next flush of the file itself or of everything, not with
  // a flush of its folder.
  return Hooked::run(
      DiskCall{DiskOp::set_mode, path, {}}, [&] { return ::chmod(path, mode); }, nothing);
}

void create_directories(const fs::path& path, std::error_code& ec) {
  Hooked::run_ec(
      DiskCall{DiskOp::make_folders, path, {}}, ec, [&] { fs::create_directories(path, ec); },
      nothing);
}

void remove_all(const fs::path& path, std::error_code& ec) {
  // The whole tree goes in one recorded call, so a fault here spares all of it; a cut halfway
  // through the removal is not modelled.
  auto gone = Hooked::victims(RecordingDisk::get(), path.c_str());
  Hooked::run_ec(
      DiskCall{DiskOp::remove_tree, path, {}}, ec, [&] { fs::remove_all(path, ec); },
      [&](RecordingDisk& disk) { Hooked::forget(disk, gone); });
}

}  // namespace wrenpatch::platform::sys
