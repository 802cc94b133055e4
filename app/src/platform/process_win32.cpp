// Process creation on Windows: CreateProcessW with the game folder as the current folder.
//
// The command line is the program's own path in quotes and nothing else. No handles are inherited
// (bInheritHandles is FALSE) and no creation flags are added: the game gets this process's
// environment and, when there is one, its console. Both handles that CreateProcessW returns are
// closed at once, so nothing ties the game to the launcher; Windows has no zombies to collect.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "platform/process.hpp"
#include "wrenpatch/win32_text.hpp"

namespace launcher::platform {

wrenpatch::Status start_detached(const std::filesystem::path& program,
                                 const std::filesystem::path& working_dir) {
  const std::wstring application = program.native();
  // CreateProcessW may write into the command line, so it lives in a buffer of our own. A path
  // cannot contain a double quote, so quoting it is enough.
  std::wstring command_line = L"\"" + application + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      working_dir.c_str(), &startup, &process)) {
    return std::unexpected(wrenpatch::Error(wrenpatch::win32::error_text(GetLastError())));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace launcher::platform
