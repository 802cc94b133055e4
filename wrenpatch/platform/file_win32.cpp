// Win32 implementation of the file layer.
//
// Every file is opened with FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, so that the
// download workers' handles on one staged file coexist and a file can be renamed or removed while
// another of our handles is open. Paths go to the wide (UTF-16) calls as absolute `\\?\` paths,
// which lifts the 260-character limit; a `std::filesystem::path` already holds UTF-16 on Windows,
// and the texts handed back (listed names, error messages) are UTF-8.
//
// A HANDLE is kept in the header's `int` member: Windows guarantees that kernel handles fit in 32
// bits (HandleToLong / LongToHandle exist for exactly this), and INVALID_HANDLE_VALUE becomes -1.
//
// System failures become FormatMessageW's text for the error code followed by "(os error N)", so
// that callers and tests can tell failures apart by their code whatever the wording.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.hpp"
#include "platform/thread_exit.hpp"
#include "wrenpatch/win32_text.hpp"

namespace wrenpatch::platform {

namespace {

HANDLE to_handle(int fd) { return LongToHandle(fd); }
int from_handle(HANDLE h) { return HandleToLong(h); }

using win32::narrow;

std::unexpected<Error> os_error(DWORD code = GetLastError()) {
  return std::unexpected(Error(win32::error_text(code)));
}

// The absolute `\\?\` form of a path: no length limit, no further parsing by the system. Relative
// paths, '/' separators and "." / ".." are resolved first, as the `\\?\` form would keep them.
std::wstring native(const fs::path& path) {
  const std::wstring& given = path.native();
  if (given.starts_with(L"\\\\?\\") || given.empty()) return given;
  DWORD need = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (need == 0) return given;  // the call that uses it fails with the system's reason
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(given.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return given;
  full.resize(got);
  if (full.starts_with(L"\\\\.\\")) return full;  // a device
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Only symbolic links and junctions count as links; other reparse points (cloud placeholders,
// deduplicated files) are ordinary files and folders to us.
bool is_link_tag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

bool is_link_entry(const WIN32_FIND_DATAW& data) {
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(data.dwReserved0);
}

bool path_is_link(const std::wstring& name) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(name.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return is_link_entry(data);
}

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

void OwnedHandle::reset() noexcept {
  if (handle_ >= 0) CloseHandle(to_handle(std::exchange(handle_, -1)));
}

namespace {

enum OpenMode : int { kRead, kWrite, kCreate, kTruncate, kCreateNew };

}  // namespace

Result<File> File::open_read(const fs::path& path) { return open_flags(path, kRead); }
Result<File> File::open_write(const fs::path& path) { return open_flags(path, kWrite); }
Result<File> File::open_create(const fs::path& path) { return open_flags(path, kCreate); }
Result<File> File::create_truncate(const fs::path& path) { return open_flags(path, kTruncate); }
// Windows has no advisory lock that leaves the file readable to others: the handle holds none.
Result<File> File::create_new_locked(const fs::path& path) { return open_flags(path, kCreateNew); }

Status Replacement::set_mode(std::uint32_t) const { return {}; }

Result<File> File::open_flags(const fs::path& path, int flags) {
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  switch (flags) {
    case kRead:
      break;
    case kWrite:
      access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      break;
    case kCreate:
      // Never follow a link at the last component: open the link itself and refuse it below.
      access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      disposition = OPEN_ALWAYS;
      attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case kCreateNew:
      // CREATE_NEW fails on any existing name, a link's included.
      access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      disposition = CREATE_NEW;
      break;
    default:
      access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      disposition = CREATE_ALWAYS;
      break;
  }
  // Handles are not inherited by child processes (no security attributes given).
  HANDLE h = CreateFileW(native(path).c_str(), access, kShareAll, nullptr, disposition, attributes,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error();
  File file(from_handle(h));
  if (flags == kCreate) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return os_error();
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(info.ReparseTag)) {
      return os_error(ERROR_CANT_RESOLVE_FILENAME);
    }
  }
  return file;
}

namespace {

// One ReadFile/WriteFile moves at most this many bytes.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

}  // namespace

Result<std::size_t> File::read_at(void* buf, std::size_t len, std::uint64_t offset) const {
  OVERLAPPED ov = at(offset);
  DWORD got = 0;
  if (!ReadFile(to_handle(fd()), buf, static_cast<DWORD>(std::min(len, kMaxIo)), &got, &ov)) {
    const DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return 0;
    return os_error(err);
  }
  return got;
}

Result<std::size_t> File::read(void* buf, std::size_t len) const {
  DWORD got = 0;
  if (!ReadFile(to_handle(fd()), buf, static_cast<DWORD>(std::min(len, kMaxIo)), &got, nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
    return os_error(err);
  }
  return got;
}

Status File::write_all_at(const void* buf, std::size_t len, std::uint64_t offset) const {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    OVERLAPPED ov = at(offset);
    DWORD put = 0;
    if (!WriteFile(to_handle(fd()), p, static_cast<DWORD>(std::min(len, kMaxIo)), &put, &ov)) {
      return os_error();
    }
    if (put == 0) return os_error(ERROR_WRITE_FAULT);
    p += put;
    len -= put;
    offset += put;
  }
  return {};
}

Status File::write_all(const void* buf, std::size_t len) const {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    DWORD put = 0;
    if (!WriteFile(to_handle(fd()), p, static_cast<DWORD>(std::min(len, kMaxIo)), &put, nullptr)) {
      return os_error();
    }
    if (put == 0) return os_error(ERROR_WRITE_FAULT);
    p += put;
    len -= put;
  }
  return {};
}

Status File::set_length(std::uint64_t length) const {
  // Setting the length it already has would still mark the file as written (as POSIX does not).
  LARGE_INTEGER now{};
  if (GetFileSizeEx(to_handle(fd()), &now) && static_cast<std::uint64_t>(now.QuadPart) == length) {
    return {};
  }
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(to_handle(fd()), FileEndOfFileInfo, &info, sizeof info)) {
    return os_error();
  }
  return {};
}

Result<std::uint64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(to_handle(fd()), &size)) return os_error();
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status File::sync() const {
  if (!FlushFileBuffers(to_handle(fd()))) return os_error();
  return {};
}

void File::advise_sequential() const {}

// The cache manager's lazy writer already writes dirty pages within seconds; there is no call to
// start it for one range without waiting.
void File::start_writeback(std::uint64_t, std::uint64_t) const {}

Status File::close() {
  if (!handle_) return {};
  HANDLE h = to_handle(handle_.release());
  if (!CloseHandle(h)) return os_error();
  return {};
}

Kind kind_of(const fs::path& path, bool follow) {
  const std::wstring name = native(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return is_missing(GetLastError()) ? Kind::none : Kind::other;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && path_is_link(name)) {
    if (!follow) return Kind::link;
    // What the link leads to; a dangling link is something, and in the way.
    HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Kind::other;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) return Kind::other;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::folder : Kind::file;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Kind::folder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return Kind::other;
  return Kind::file;
}

namespace {

// Calls `visit(name, data)` for each entry of `folder` except "." and "..".
template <class Visit>
Status for_each_entry(const std::wstring& folder, Visit&& visit) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return os_error();
  Status status;
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    status = visit(name, data);
    if (!status) break;
  } while (FindNextFileW(find, &data));
  const DWORD err = status ? GetLastError() : ERROR_NO_MORE_FILES;
  FindClose(find);
  if (!status) return status;
  if (err != ERROR_NO_MORE_FILES) return os_error(err);
  return {};
}

Status list_into(const std::wstring& folder, const std::string& prefix,
                 std::vector<std::string>& found) {
  return for_each_entry(folder, [&](std::wstring_view name, const WIN32_FIND_DATAW& data) -> Status {
    const std::string rel = prefix + narrow(name);
    const bool folder_entry = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder_entry && !is_link_entry(data)) {
      return list_into(folder + L"\\" + std::wstring(name), rel + "/", found);
    }
    found.push_back(rel);
    return {};
  });
}

}  // namespace

bool others_may_read(const fs::path&) { return false; }

Result<std::vector<std::string>> list_non_folders(const fs::path& folder) {
  std::vector<std::string> found;
  if (auto listed = list_into(native(folder), "", found); !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return found;
}

// Never holds anything: a handle on the old file would make the replacing rename fail.
Hold Hold::of(const fs::path&) { return Hold(); }

Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& path) {
  HANDLE h = CreateFileW(native(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error();
  FileLock lock(from_handle(h));
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return os_error();
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(info.ReparseTag)) {
    return os_error(ERROR_CANT_RESOLVE_FILENAME);
  }
  // Byte-range locks belong to the handle: a second handle in this process conflicts too. The
  // whole possible range is locked; nobody reads or writes the lock file itself.
  OVERLAPPED ov{};
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                 &ov)) {
    return std::optional<FileLock>(std::move(lock));
  }
  const DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<FileLock>();
  return os_error(err);
}

Result<std::uint64_t> file_size(const fs::path& path) {
  const std::wstring name = native(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return os_error();
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  // A link: the size of what it leads to.
  HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error();
  LARGE_INTEGER size{};
  const bool ok = GetFileSizeEx(h, &size) != 0;
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return os_error(err);
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Windows has no executable bits: every file counts as one that may be run.
Result<FileInfo> file_info(const fs::path& path) {
  auto size = platform::file_size(path);
  if (!size) return std::unexpected(std::move(size.error()));
  return FileInfo{*size, true};
}

bool exists(const fs::path& path) {
  return GetFileAttributesW(native(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<DiskSpace> disk_space(const fs::path& path) {
  std::error_code ec;
  fs::path at = fs::absolute(path, ec);
  if (ec) at = path;
  for (;;) {
    std::wstring name = native(at);
    if (!name.empty() && name.back() != L'\\') name += L'\\';
    ULARGE_INTEGER available{};
    if (GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr)) {
      // Free bytes available to the caller: what quotas leave this user.
      DiskSpace space{static_cast<std::uint64_t>(available.QuadPart), 0};
      // The cluster size, from the volume's root (a mounted folder's own volume included). The
      // volume path is a prefix of the path, so the path's length bounds it.
      std::wstring root(name.size() + 2, L'\0');
      DWORD sectors = 0;
      DWORD bytes = 0;
      DWORD free_clusters = 0;
      DWORD clusters = 0;
      if (GetVolumePathNameW(name.c_str(), root.data(), static_cast<DWORD>(root.size())) &&
          GetDiskFreeSpaceW(root.c_str(), &sectors, &bytes, &free_clusters, &clusters)) {
        space.block = static_cast<std::uint64_t>(sectors) * bytes;
      }
      return space;
    }
    const DWORD err = GetLastError();
    fs::path parent = at.parent_path();
    if (!is_missing(err) || parent.empty() || parent == at) return os_error(err);
    at = std::move(parent);
  }
}

Result<std::uint64_t> allocated_size(const fs::path& path) {
  DWORD high = 0;
  const DWORD low = GetCompressedFileSizeW(native(path).c_str(), &high);
  if (low == INVALID_FILE_SIZE) {
    const DWORD err = GetLastError();
    if (err != NO_ERROR) return os_error(err);
  }
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

namespace {

Status create_dirs_native(const std::wstring& name) {
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return os_error(ERROR_ALREADY_EXISTS);
  }
  if (CreateDirectoryW(name.c_str(), nullptr)) return {};
  DWORD err = GetLastError();
  if (err == ERROR_PATH_NOT_FOUND) {
    // Make the parent first; `\\?\C:\` (the root) always exists, so this ends.
    const std::size_t cut = name.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut < 7) return os_error(err);
    if (auto parent = create_dirs_native(name.substr(0, cut)); !parent) return parent;
    if (CreateDirectoryW(name.c_str(), nullptr)) return {};
    err = GetLastError();
  }
  if (err == ERROR_ALREADY_EXISTS) {
    // Made meanwhile by someone else: fine if it is a folder.
    const DWORD now = GetFileAttributesW(name.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  }
  return os_error(err);
}

Status remove_native(const std::wstring& name, DWORD attributes) {
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str())) return {};
  const DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    // A read-only file or folder: the flag only protects against accidents; removal is meant.
    SetFileAttributesW(name.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (folder ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str())) return {};
    return os_error();
  }
  return os_error(err);
}

Status remove_tree_native(const std::wstring& name) {
  auto emptied = for_each_entry(name, [&](std::wstring_view entry, const WIN32_FIND_DATAW& data) {
    const std::wstring child = name + L"\\" + std::wstring(entry);
    const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A link to a folder is removed itself; what it leads to is left alone.
    if (folder && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return remove_tree_native(child);
    }
    return remove_native(child, data.dwFileAttributes);
  });
  if (!emptied) return emptied;
  return remove_native(name, GetFileAttributesW(name.c_str()));
}

}  // namespace

Status create_dirs(const fs::path& path) { return create_dirs_native(native(path)); }

Status rename_replace(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(native(from).c_str(), native(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return os_error();
  }
  return {};
}

Result<bool> rename_folder(const fs::path& from, const fs::path& to) {
  const std::wstring source = native(from);
  const std::wstring target = native(to);
  // MoveFileExW never replaces a folder: an empty one in the way goes first, and comes back when
  // the rename cannot be made.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  const bool was_folder = attributes != INVALID_FILE_ATTRIBUTES &&
                          (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                          (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (was_folder && !RemoveDirectoryW(target.c_str())) return os_error();
  if (MoveFileExW(source.c_str(), target.c_str(), 0)) return true;
  const DWORD code = GetLastError();
  if (was_folder) (void)CreateDirectoryW(target.c_str(), nullptr);
  if (code == ERROR_NOT_SAME_DEVICE) return false;
  return os_error(code);
}

namespace {

struct CopyCancel {
  const std::stop_token* stop;
};

// CopyFileExW's progress routine: cancels the copy (which then removes its partial target) once a
// stop is requested.
DWORD CALLBACK on_copy_progress(LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, DWORD,
                                DWORD, HANDLE, HANDLE, LPVOID data) {
  const auto* cancel = static_cast<const CopyCancel*>(data);
  return cancel->stop->stop_requested() ? PROGRESS_CANCEL : PROGRESS_CONTINUE;
}

}  // namespace

Status move_replace(const fs::path& from, const fs::path& to, const std::stop_token& stop) {
  const std::wstring source = native(from);
  const std::wstring target = native(to);
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  const DWORD err = GetLastError();
  if (err != ERROR_NOT_SAME_DEVICE) return os_error(err);
  // Another volume: a flushed copy beside the target, renamed onto it within that volume, so the
  // target is never a half-copied file (MOVEFILE_COPY_ALLOWED would copy over it in place).
  const std::wstring temp =
      target + std::wstring(kCrossCopySuffix.begin(), kCrossCopySuffix.end());
  CopyCancel cancel{&stop};
  if (!CopyFileExW(source.c_str(), temp.c_str(), &on_copy_progress, &cancel, nullptr, 0)) {
    const DWORD copy_err = GetLastError();
    DeleteFileW(temp.c_str());
    if (copy_err == ERROR_REQUEST_ABORTED && stop.stop_requested()) {
      return std::unexpected(Error::stopped());
    }
    return os_error(copy_err);
  }
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  bool ok = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h) != 0;
  DWORD step_err = ok ? 0 : GetLastError();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (ok && !MoveFileExW(temp.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    step_err = GetLastError();
  }
  if (!ok) {
    DeleteFileW(temp.c_str());
    return os_error(step_err);
  }
  // The new file is in place; a staged copy that cannot be removed goes with its folder later.
  DeleteFileW(source.c_str());
  return {};
}

Status remove_file(const fs::path& path) {
  const std::wstring name = native(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return os_error();
  return remove_native(name, attributes);
}

// RemoveDirectoryW would remove a junction or a folder link whatever it points to: those are
// refused first.
Status remove_empty_folder(const fs::path& path) {
  const std::wstring name = native(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return os_error();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return os_error(ERROR_DIRECTORY);
  }
  if (!RemoveDirectoryW(name.c_str())) return os_error();
  return {};
}

Status remove_tree(const fs::path& path) {
  const std::wstring name = native(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (is_missing(err)) return {};
    return os_error(err);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return remove_native(name, attributes);
  }
  return remove_tree_native(name);
}

// Folder entries need no flush of their own on Windows: the file system journals them.
Status sync_dir(const fs::path&) { return {}; }

Status flush_to_disk(std::span<const fs::path> files) {
  for (const auto& path : files) {
    const std::wstring name = native(path);
    // Folders' entries need no flush of their own (see sync_dir).
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    // A removed file: the journal keeps its removal.
    if (attributes == INVALID_FILE_ATTRIBUTES && is_missing(GetLastError())) continue;
    // FlushFileBuffers needs write access.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return os_error();
    const bool ok = FlushFileBuffers(h) != 0;
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) return os_error(err);
  }
  return {};
}

// Windows has no executable bits; the file only has to exist.
Status set_executable(const fs::path& path) {
  if (GetFileAttributesW(native(path).c_str()) == INVALID_FILE_ATTRIBUTES) return os_error();
  return {};
}

}  // namespace wrenpatch::platform

// --- Thread exit ---------------------------------------------------------------------------------

namespace wrenpatch::platform {
namespace {

// The calls of one thread, on the heap; fiber-local storage hands it to its callback when the
// thread ends.
using ExitCalls = std::vector<std::pair<void (*)(void*), void*>>;

void WINAPI run_exit_calls(void* data) {
  auto* calls = static_cast<ExitCalls*>(data);
  if (calls == nullptr) return;
  for (auto it = calls->rbegin(); it != calls->rend(); ++it) it->first(it->second);
  delete calls;
}

}  // namespace

void at_thread_exit(void (*fn)(void*), void* arg) {
  static const DWORD index = FlsAlloc(run_exit_calls);
  auto* calls = static_cast<ExitCalls*>(FlsGetValue(index));
  if (calls == nullptr) {
    calls = new ExitCalls;
    FlsSetValue(index, calls);
  }
  calls->emplace_back(fn, arg);
}

}  // namespace wrenpatch::platform
