// windows.h must come before the other Win32 headers.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "platform/command_line.hpp"
#include "wrenpatch/win32_text.hpp"

namespace launcher::platform {

std::vector<std::string> launcher_arguments(int, char**) {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) return {};
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(wrenpatch::win32::narrow(words[i]));
  LocalFree(words);
  return arguments;
}

}  // namespace launcher::platform
