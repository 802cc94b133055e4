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

namespace launcher::platform {

namespace {

std::string to_utf8(const wchar_t* text, int length) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for `code` followed by " (os error N)".
wrenpatch::Error system_error(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 && buffer != nullptr ? to_utf8(buffer, static_cast<int>(n)) : "";
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "System error";
  return wrenpatch::Error(text + " (os error " + std::to_string(code) + ")");
}

}  // namespace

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
    return std::unexpected(system_error(GetLastError()));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace launcher::platform
