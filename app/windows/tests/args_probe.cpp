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

#include "probe_text.hpp"

using probe::json_string;
using probe::utf8;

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
