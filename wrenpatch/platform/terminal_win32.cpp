// Windows console: the console mode's echo switched off for the time of one read.
#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/terminal.hpp"

namespace wrenpatch::platform {
namespace {

std::unexpected<Error> console_error() {
  return std::unexpected(Error("console error (os error " + std::to_string(GetLastError()) + ")"));
}

}  // namespace

bool stdin_is_terminal() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode) != 0;
}

Result<std::string> read_hidden_line(std::string_view prompt) {
  if (!stdin_is_terminal()) return fail("standard input is not a console");
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) return console_error();

  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  if (!SetConsoleMode(input, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                                 ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
    return console_error();
  }

  // One UTF-16 unit at a time into storage reserved once; wiped before it is released.
  std::vector<wchar_t> wide;
  wide.reserve(kMaxHiddenLine + 1);
  bool ended = false;
  bool too_long = false;
  bool failed = false;
  while (true) {
    wchar_t c = 0;
    DWORD n = 0;
    if (!ReadConsoleW(input, &c, 1, &n, nullptr)) {
      failed = true;
      break;
    }
    if (n == 0) break;
    if (c == L'\n') {
      ended = true;
      break;
    }
    if (c == L'\r') continue;
    if (wide.size() < kMaxHiddenLine) {
      wide.push_back(c);
    } else {
      too_long = true;
    }
  }
  const DWORD read_error = GetLastError();
  SetConsoleMode(input, mode);
  std::fputc('\n', stderr);
  std::fflush(stderr);

  std::string line;
  Status status;
  if (failed) {
    status = std::unexpected(Error("console error (os error " + std::to_string(read_error) + ")"));
  } else if (too_long) {
    status = fail("the line is longer than " + std::to_string(kMaxHiddenLine) + " characters");
  } else if (!ended) {
    status = fail("the input ended before the line did");
  } else if (!wide.empty()) {
    const int size = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    line.reserve(static_cast<std::size_t>(n > 0 ? n : 0) + 1);
    line.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, line.data(), n, nullptr, nullptr);
  }
  SecureZeroMemory(wide.data(), wide.capacity() * sizeof(wchar_t));
  if (!status) return std::unexpected(std::move(status.error()));
  return line;
}

}  // namespace wrenpatch::platform
