// The system's folders on Windows, as the shell's known-folder calls name them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/system_folders.hpp"

namespace launcher::platform {
namespace {

void add_known(const KNOWNFOLDERID& id, std::vector<std::filesystem::path>& folders) {
  PWSTR path = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr) {
    folders.emplace_back(path);
  }
  CoTaskMemFree(path);
}

}  // namespace

std::vector<std::filesystem::path> system_folders() {
  std::vector<std::filesystem::path> folders;
  add_known(FOLDERID_Windows, folders);
  add_known(FOLDERID_ProgramFiles, folders);
  add_known(FOLDERID_ProgramFilesX86, folders);
  add_known(FOLDERID_ProgramData, folders);
  return folders;
}

}  // namespace launcher::platform
