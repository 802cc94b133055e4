// The per-application local data folder on Windows: the user's local application data folder
// (the known folder FOLDERID_LocalAppData, usually C:\Users\<name>\AppData\Local) joined with the
// application's identifier. Nothing is created.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After <windows.h>:
#include <knownfolders.h>
#include <shlobj.h>

#include "../shell.hpp"

namespace shell {

wrenpatch::Result<std::filesystem::path> local_data_dir(std::string_view identifier) {
  wchar_t* folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr,
                                              &folder);
  if (FAILED(result) || folder == nullptr) {
    if (folder != nullptr) CoTaskMemFree(folder);
    return wrenpatch::fail("cannot find the local data folder (SHGetKnownFolderPath failed with "
                           "code " + std::to_string(static_cast<unsigned long>(result)) + ")");
  }
  std::filesystem::path path(folder);
  CoTaskMemFree(folder);
  // The identifier is ASCII (com.wrensagas.launcher); as UTF-8 it converts the same either way.
  return path / std::filesystem::path(std::u8string(
                    reinterpret_cast<const char8_t*>(identifier.data()), identifier.size()));
}

}  // namespace shell
