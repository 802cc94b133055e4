// A stand-in launcher for the installer tests: appends one line to the file named by
// ARGS_PROBE_OUT, a JSON array of its arguments (after the program's name) as the system split its
// command line, then, with ARGS_PROBE_HOLD_MS set, keeps running that long (its own file stays in
// use meanwhile, as a running launcher's does).
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

int wmain() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) return 1;
  std::string line = "[";
  for (int i = 1; i < count; ++i) line += (i > 1 ? "," : "") + json_string(utf8(words[i]));
  line += "]\n";
  LocalFree(words);

  const wchar_t* out = _wgetenv(L"ARGS_PROBE_OUT");
  if (out == nullptr) return 2;
  FILE* file = _wfopen(out, L"ab");
  if (file == nullptr) return 3;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
  if (const wchar_t* hold = _wgetenv(L"ARGS_PROBE_HOLD_MS")) Sleep(static_cast<DWORD>(_wtoi(hold)));
  return 0;
}
