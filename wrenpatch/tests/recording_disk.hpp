// A file layer that records every call that changes a file or makes it durable, keeps a model of
// what the disk holds durably, and fails on purpose: a power cut at any chosen call, or one call
// failing with a chosen errno.
//
// It is linked only into the test program that sweeps those faults: the POSIX file layer, compiled
// again for that program with WRENPATCH_FILE_HOOKS, sends its calls that write, flush, rename,
// create or remove (platform::sys in file_posix.cpp) to the hooks defined beside this class.
//
// The model of durable state works over the real folders being watched:
// - what is there when watching starts counts as durable;
// - flushing a file (fsync) makes its current bytes and permission bits its durable ones;
// - flushing a folder (fsync of the folder) makes its current entries its durable ones: which
//   names lead to which files and folders (creations, renames and removals in it);
// - flushing the file system (syncfs) makes everything under the watched folders durable;
// - nothing else is durable: a power cut brings every file back to its last flushed bytes (empty
//   for a file never flushed) and every folder back to its last flushed entries, so writes,
//   creations, renames and removals that no flush covered are undone.
// Files and folders are told apart by their inodes; an inode whose last name goes away is
// forgotten, so that a new file that gets its number is a new file to the model.
//
// Thread-safety: every hook holds one lock across the system's call, so the log and the model
// see the calls of several threads in one order, and a flush sees no half-done write.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenpatch::testing {

namespace fs = std::filesystem;

enum class DiskOp {
  create,        // open with O_CREAT or O_TRUNC
  write,         // write or pwrite
  truncate,      // ftruncate
  flush_file,    // fsync of a file
  flush_folder,  // fsync of a folder
  flush_all,     // syncfs
  rename,
  remove,        // unlink, remove or rmdir
  make_folders,  // create_directories
  remove_tree,   // remove_all
  set_mode,      // chmod
};
std::string_view op_name(DiskOp op);

struct DiskCall {
  DiskOp op;
  fs::path path;   // the file or folder (a rename's old name)
  fs::path to;     // a rename's new name
  int failed = 0;  // the errno that the call was made to fail with, 0 when it ran
};
std::string describe(const DiskCall& call);

class RecordingDisk {
 public:
  // Called before every call that runs, under the layer's lock (so it must not call the layer's
  // file functions); returns what is wrong, if anything. It may use the durable_ queries.
  using Check = std::function<std::optional<std::string>(const DiskCall&)>;

  static RecordingDisk& get();

  // Starts recording the calls on paths below `roots` (other calls pass through unrecorded): the
  // log and the faults are cleared, and what lies below the roots now counts as durable.
  void watch(std::vector<fs::path> roots, Check check = {});
  // The power goes off before recorded call number `position` (from 0): that call and every later
  // one fail with EIO and change nothing.
  void cut_at(std::size_t position);
  // Recorded call number `position` fails with `err` and changes nothing; the others run.
  void fail_at(std::size_t position, int err);
  // Makes the system seem to have no syncfs (it fails with ENOSYS, unrecorded), so that the file
  // layer takes its way without it. Stays until changed.
  void without_syncfs(bool without);
  bool has_syncfs() const;
  // Stops recording; calls pass through.
  void stop();
  // Replaces everything below the roots with what is durable, as the next start after the power
  // cut finds it, and stops recording.
  void restore_durable();

  std::size_t calls() const;
  std::vector<DiskCall> log() const;
  bool power_was_cut() const;
  std::vector<std::string> violations() const;

  // The durable bytes of the file that durable names lead to from a root to `path`; nothing when
  // there is no such file. For checks only (called under the lock).
  std::optional<std::string> durable_file(const fs::path& path) const;
  // The durable bytes of the file now at `path`, whichever names lead to it durably (none when
  // the model has not met it).
  std::optional<std::string> durable_bytes_of(const fs::path& path) const;
  // Every file below `root` (one of the roots) as durable names and bytes give it, by path
  // relative to `root` ('/'-separated).
  std::map<std::string, std::string> durable_tree(const fs::path& root) const;

  // The hooks' side (see recording_disk.cpp).
  struct Hooked;

 private:
  RecordingDisk() = default;

  struct Node {
    bool folder = false;
    std::string bytes;
    mode_t mode = 0644;
    std::map<std::string, std::uint64_t> entries;  // folders: name -> node
  };

  bool watched(const fs::path& path) const;
  // Decides the fate of the next recorded call: 0 to run it, or the errno to fail it with. Runs
  // the check for a call that will run.
  int next(DiskCall call);
  std::uint64_t id_of(dev_t dev, ino_t ino, bool folder);
  void snapshot(const fs::path& path);
  void snapshot_one(const fs::path& path, bool recurse);
  // The inodes of everything at and below `path`, for `forget` once it is gone.
  std::vector<std::pair<dev_t, ino_t>> inodes_below(const fs::path& path) const;
  void forget(const std::vector<std::pair<dev_t, ino_t>>& inodes);
  void collect(std::uint64_t node, const std::string& prefix,
               std::map<std::string, std::string>& out) const;
  std::optional<std::uint64_t> root_node(const fs::path& path, fs::path& rest) const;

  mutable std::recursive_mutex mutex_;
  bool watching_ = false;
  std::vector<std::pair<fs::path, std::uint64_t>> roots_;
  std::map<std::uint64_t, Node> nodes_;
  std::map<std::pair<dev_t, ino_t>, std::uint64_t> ids_;
  std::uint64_t next_id_ = 1;
  std::vector<DiskCall> log_;
  std::optional<std::size_t> cut_;
  std::optional<std::pair<std::size_t, int>> fail_;
  Check check_;
  std::vector<std::string> violations_;
  bool without_syncfs_ = false;
};

}  // namespace wrenpatch::testing
