// A stand-in for the game in the process-creation tests: writes its current folder (UTF-8) and its
// argument count to "probe.txt" in that folder, then ends.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t**) {
  wchar_t cwd[32768];
  const DWORD n = GetCurrentDirectoryW(32768, cwd);
  if (n == 0 || n >= 32768) return 1;
  const int size = WideCharToMultiByte(CP_UTF8, 0, cwd, static_cast<int>(n), nullptr, 0, nullptr,
                                       nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, cwd, static_cast<int>(n), text.data(), size, nullptr, nullptr);
  text += "\n" + std::to_string(argc) + "\n";
  FILE* out = _wfopen(L"probe.txt.part", L"wb");
  if (out == nullptr) return 2;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  // Renamed when complete, so the test never reads half a file.
  return MoveFileExW(L"probe.txt.part", L"probe.txt", MOVEFILE_REPLACE_EXISTING) ? 0 : 3;
}
