// The engine's thin layer over the operating system's file calls. Everything that differs between
// Linux and Windows lives behind this header: files opened with full sharing (on Windows:
// FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE), positional reads and writes, setting a
// length, rename with replace, removal, metadata, flushing to disk, executable bits.
//
// Every failure is an `Error` holding the system's text for the failure, nothing more; callers add
// the context. A `File` is owned by one thread at a time; distinct handles on one file may be used
// from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wrenpatch/error.hpp"

namespace wrenpatch::platform {

namespace fs = std::filesystem;

// One system handle (a descriptor; on Windows a HANDLE kept as an int, see file_win32.cpp) and
// its single owner: move-only, closed exactly once, when the owner is destroyed or assigned over,
// unless it was released first. -1 is "no handle". `File`, `FileLock` and `Hold` each keep theirs
// in one.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(int handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  int get() const { return handle_; }
  explicit operator bool() const { return handle_ >= 0; }
  // Gives the handle up without closing it; the caller closes it.
  int release() { return std::exchange(handle_, -1); }
  // Closes the handle now, if there is one; a failure to close is ignored.
  void reset() noexcept;

 private:
  int handle_ = -1;
};

class File {
 public:
  File() = default;

  // Opens for reading.
  static Result<File> open_read(const fs::path& path);
  // Opens an existing file for writing; never creates or truncates.
  static Result<File> open_write(const fs::path& path);
  // Opens for writing, creating the file if missing but never truncating it. Fails when the last
  // component is a symbolic link (never followed) or a folder.
  static Result<File> open_create(const fs::path& path);
  // Creates the file or truncates it to zero length.
  static Result<File> create_truncate(const fs::path& path);
  // Creates a new file for writing; fails when anything is at `path` already (a link included).
  // On POSIX the file is held under an exclusive lock, as `FileLock` holds one, until it is
  // closed; on Windows it is not locked.
  static Result<File> create_new_locked(const fs::path& path);

  // Reads up to `len` bytes at `offset`; 0 means end of file. Interrupted calls are retried.
  Result<std::size_t> read_at(void* buf, std::size_t len, std::uint64_t offset) const;
  // Sequential read from the current position; 0 means end of file.
  Result<std::size_t> read(void* buf, std::size_t len) const;
  // Sequential reads until `len` bytes or the end of the file; gives how many bytes were read.
  Result<std::size_t> read_full(void* buf, std::size_t len) const;
  // Reads at `offset` until `len` bytes or the end of the file; gives how many bytes were read.
  Result<std::size_t> read_full_at(void* buf, std::size_t len, std::uint64_t offset) const;
  // Writes all `len` bytes at `offset`, repeating partial writes.
  Status write_all_at(const void* buf, std::size_t len, std::uint64_t offset) const;
  // Writes all bytes at the current position.
  Status write_all(const void* buf, std::size_t len) const;
  // Cuts or extends (with zero bytes) the file to `length`.
  Status set_length(std::uint64_t length) const;
  Result<std::uint64_t> size() const;
  // Flushes the file's data and metadata to the disk.
  Status sync() const;
  // Tells the system that the file is read front to back once (a hint; never fails).
  void advise_sequential() const;
  // Asks the system to start writing these bytes to the disk now, without waiting for it (a
  // hint; never fails), so that a later flush finds less to do.
  void start_writeback(std::uint64_t offset, std::uint64_t length) const;
  Status close();

  bool is_open() const { return static_cast<bool>(handle_); }

 private:
  explicit File(int fd) : handle_(fd) {}
  static Result<File> open_flags(const fs::path& path, int flags);
  int fd() const { return handle_.get(); }
  friend class Replacement;  // sets the permission bits through the handle
  OwnedHandle handle_;
};

// What lies at a path.
enum class Kind { none, file, folder, link, other };

// The kind of `path` itself (a symbolic link is `link`, not followed), or, with `follow`, of what
// it leads to (a dangling link is then `other`). A failure other than "missing" is `other`.
Kind kind_of(const fs::path& path, bool follow = false);

// The relative paths ('/'-separated) of everything below `folder` that is not a folder, in no
// particular order. Symbolic links are listed, never followed.
Result<std::vector<std::string>> list_non_folders(const fs::path& folder);

// Holds an exclusive lock on a file for as long as it lives. The system releases the lock when the
// process ends in any way, so a crash never leaves it held. The handle is not inherited by child
// processes.
class FileLock {
 public:
  FileLock() = default;

  // Creates the file if missing and takes the lock without waiting. Null when another process (or
  // another handle in this one) holds it; an error when the file cannot be opened.
  static Result<std::optional<FileLock>> try_acquire(const fs::path& path);

 private:
  explicit FileLock(int fd) : handle_(fd) {}
  OwnedHandle handle_;  // closing it releases the lock
};

// Keeps the file at a path alive after its name is replaced or removed, until the hold is dropped:
// only then does the system free its storage. On some file systems freeing a file's blocks costs
// many times the rename or removal itself and waits on the disk, so a caller that replaces many
// files can hold the old ones and drop the holds on other threads. Empty (dropping it does
// nothing) when nothing is there, when the file cannot be opened, and on Windows, where an open
// handle would stand in the way of the replacement.
class Hold {
 public:
  Hold() = default;

  // The file (or link) at `path` itself, never what a link leads to.
  static Hold of(const fs::path& path);
  bool empty() const { return !handle_; }

 private:
  explicit Hold(int fd) : handle_(fd) {}
  OwnedHandle handle_;  // the last reference: closing it lets the system free the file
};

// Size of the file at `path`, following symbolic links.
Result<std::uint64_t> file_size(const fs::path& path);
// What one metadata query tells of a file, following symbolic links: its size and whether its
// owner may run it. Where the system has no executable bits, `executable` is always true.
struct FileInfo {
  std::uint64_t size = 0;
  bool executable = true;
};
Result<FileInfo> file_info(const fs::path& path);
// True when anything exists under that name (no link following).
bool exists(const fs::path& path);
// Room on the file system that holds `path`, or would hold it: a path that does not exist yet is
// looked up at the nearest folder above it that does.
struct DiskSpace {
  std::uint64_t available = 0;  // bytes this user may still write there (not the system's reserve)
  std::uint64_t block = 0;      // the unit in which files take storage; 0 when unknown
};
Result<DiskSpace> disk_space(const fs::path& path);
// Bytes of storage the file at `path` takes on the disk: less than its size where parts of it were
// never written (a sparse file), about the whole size otherwise.
Result<std::uint64_t> allocated_size(const fs::path& path);
// Creates the folder and all missing parents; success if it already exists as a folder.
Status create_dirs(const fs::path& path);
// Makes `path` a real folder: a link (never followed) or a file there is removed first, then the
// folder and its missing parents are created.
Status make_real_dir(const fs::path& path);
// Renames `from` onto `to`, replacing a file there atomically. Fails when the two lie on
// different file systems.
Status rename_replace(const fs::path& from, const fs::path& to);
// Renames the folder `from` to `to`, where nothing is or an empty folder is (which it replaces).
// Gives false, with nothing changed, when the two lie on different file systems, where a folder
// cannot be renamed. The new names' durability is the caller's (`sync_dir` of both parents).
Result<bool> rename_folder(const fs::path& from, const fs::path& to);
// What `move_replace` appends to the target's name for its copy across file systems.
inline constexpr std::string_view kCrossCopySuffix = ".wren-copy";
// Moves the file `from` onto `to`, replacing a file there. On one file system this is
// `rename_replace`. Where `to` lies on another file system (a folder of the game moved to another
// disk behind a link), the file is copied, with its permission bits, to `to` + kCrossCopySuffix
// beside the target (replacing a leftover of an earlier run), flushed, renamed onto `to`, and
// only then is `from` removed: at every moment `to` is the old file or the whole new one, and a
// crash leaves at worst the copy beside it and `from` in place. The new name's durability is the
// caller's, as after a rename (`flush_to_disk`). A stop request ends the copy between pieces with
// the error "stopped", the copy removed and `to` and `from` untouched. On failure `to` and `from`
// are as they were.
Status move_replace(const fs::path& from, const fs::path& to, const std::stop_token& stop = {});
// Removes one file (or empty folder).
Status remove_file(const fs::path& path);
// Removes the folder at `path` when it is a real folder (not a link to one, whatever that points
// to) with nothing in it; fails otherwise and changes nothing.
Status remove_empty_folder(const fs::path& path);
// Removes a folder tree; success if it does not exist.
Status remove_tree(const fs::path& path);
// Flushes a folder's entries (creations, renames) to the disk; a no-op where not needed.
Status sync_dir(const fs::path& path);
// Replaces `target` with the bytes, never leaving it half-written: they go to `temp` (beside
// `target`, on the same file system), are flushed to the disk and renamed onto `target`. On failure
// `temp` is removed and `target` is as it was. The new name's durability is the caller's
// (`sync_dir` of the folder), so that many files replaced in one folder pay one folder flush.
Status replace_durably(const fs::path& temp, const fs::path& target, const void* data,
                       std::size_t size);
// A new file that is written in place of `target` and then replaces it in one step, never leaving
// it half-written. It is made beside `target` (so the rename stays on one file system) under the
// name `prefix` and six characters that make it unique, created with `File::create_new_locked`:
// its lock tells a clean-up in another process that a replacement still writes it, and a file of
// that prefix whose lock is free is what an ended one left. The caller writes it through `file()`,
// sets its permission bits and flushes it; `commit` renames it onto `target` and closes it. Dropped
// before that (any failure, a stop), it is closed and removed and `target` is as it was. The new
// name's durability is the caller's (`sync_dir` of the folder), as after `replace_durably`.
class Replacement {
 public:
  static Result<Replacement> begin(const fs::path& target, std::string_view prefix);
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  // Where the new file is being written.
  const fs::path& path() const { return path_; }
  const File& file() const { return file_; }
  // Sets the new file's permission bits (POSIX; nothing on Windows, which has none).
  Status set_mode(std::uint32_t mode) const;
  // Renames the new file onto the target, then closes it. After a failed rename the new file is
  // still there and is removed when this is dropped; after a failed close it is in place.
  Status commit();

 private:
  Replacement(fs::path path, fs::path target, File file)
      : path_(std::move(path)), target_(std::move(target)), file_(std::move(file)) {}
  fs::path path_;
  fs::path target_;
  File file_;
  bool committed_ = false;
};
// Makes the contents and names of the given files durable; a path where nothing is any more (a
// removed file) stands for the removal from its folder. POSIX flushes each file system that holds
// one of the files' folders once (syncfs), far cheaper than one fsync per file for many small
// files; Windows flushes each file (FlushFileBuffers) and needs no folder flush.
Status flush_to_disk(std::span<const fs::path> files);
// Sets the executable bits (for everyone who may read) where the system has them.
Status set_executable(const fs::path& path);
// Reads a whole file, into a string with at least `spare` bytes of capacity behind the text.
Result<std::string> read_file(const fs::path& path, std::size_t spare = 0);
// A whole file that a user names (a key, a text to publish): only a regular file (links followed)
// of at most `limit` bytes is read; anything else (a device, a pipe, a folder, a larger file) is
// refused with a sentence that says what it is, without opening it where that could block.
Result<std::string> read_small_file(const fs::path& path, std::size_t limit);
// Whether users other than the file's owner may read it (POSIX permission bits). Windows: false;
// who may read a file there is a matter of its access list, which this does not judge.
bool others_may_read(const fs::path& path);

}  // namespace wrenpatch::platform
