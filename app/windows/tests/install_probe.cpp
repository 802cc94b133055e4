// Reads back what the installer left, for the installer tests:
//
//   install_probe resources FILE     the version record and the icon group 32512 of FILE, as JSON
//   install_probe window [CLASS]     waits up to 60 s for a visible window of the class (default
//                                    WrenSagasLauncher), prints its program's path and version
//   install_probe shortcut LNK       the program a shortcut starts, and its icon
//
// Exit status 1 when the file, window or shortcut cannot be read, 64 for a wrong command line.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <string>
#include <vector>

#include "probe_text.hpp"

namespace {

using probe::json_string;
using probe::utf8;

// The version record's strings (language-neutral, Unicode) and its fixed part, as JSON members.
std::string version_json(const std::wstring& file) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
  if (size == 0) return "\"version\":null";
  std::vector<char> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return "\"version\":null";
  std::string out = "\"version\":{";
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed) {
    out += "\"fixed\":\"" + std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionLS)) + "\"";
  }
  // The strings of the record's first translation (language and code page).
  wchar_t block[16] = L"000004B0";
  struct Translation {
    WORD language, code_page;
  }* translation = nullptr;
  if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translation), &length) &&
      length >= sizeof(Translation))
    swprintf(block, 16, L"%04X%04X", translation->language, translation->code_page);
  out += ",\"translation\":\"" + utf8(block) + "\"";
  for (const wchar_t* name :
       {L"FileVersion", L"ProductVersion", L"ProductName", L"CompanyName", L"FileDescription"}) {
    const std::wstring key = std::wstring(L"\\StringFileInfo\\") + block + L"\\" + name;
    wchar_t* value = nullptr;
    if (VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) &&
        value)
      out += ",\"" + utf8(name) + "\":" + json_string(utf8(value));
  }
  return out + "}";
}

#pragma pack(push, 2)
struct IconDirEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
struct IconDir {
  WORD reserved, type, count;
  IconDirEntry entries[1];
};
#pragma pack(pop)

// The icon group 32512's image sizes and colour depths.
std::string icons_json(const std::wstring& file) {
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return "\"icons\":null";
  std::string out = "\"icons\":null";
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14))) {
    const auto* dir = static_cast<const IconDir*>(LockResource(LoadResource(module, found)));
    if (dir != nullptr) {
      out = "\"icons\":[";
      for (WORD i = 0; i < dir->count; ++i) {
        const IconDirEntry& e = dir->entries[i];
        out += (i ? "," : "") + std::string("{\"size\":") +
               std::to_string(e.width == 0 ? 256 : e.width) +
               ",\"bits\":" + std::to_string(e.bit_count) + "}";
      }
      out += "]";
    }
  }
  FreeLibrary(module);
  return out;
}

int resources(const std::wstring& file) {
  if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return 1;
  std::printf("{%s,%s}\n", version_json(file).c_str(), icons_json(file).c_str());
  return 0;
}

struct Search {
  std::wstring cls;
  HWND found = nullptr;
};

BOOL CALLBACK find_visible(HWND hwnd, LPARAM param) {
  auto& search = *reinterpret_cast<Search*>(param);
  wchar_t name[256];
  const int n = GetClassNameW(hwnd, name, 256);
  if (n > 0 && search.cls == std::wstring(name, static_cast<std::size_t>(n)) &&
      IsWindowVisible(hwnd)) {
    search.found = hwnd;
    return FALSE;
  }
  return TRUE;
}

int window(const std::wstring& cls) {
  const ULONGLONG end = GetTickCount64() + 60000;
  Search search{cls};
  while (EnumWindows(find_visible, reinterpret_cast<LPARAM>(&search)), search.found == nullptr) {
    if (GetTickCount64() >= end) {
      std::fprintf(stderr, "install_probe: no window of class %s within 60 s\n",
                   utf8(cls.c_str()).c_str());
      return 1;
    }
    Sleep(50);
  }
  DWORD pid = 0;
  GetWindowThreadProcessId(search.found, &pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return 1;
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  const BOOL named = QueryFullProcessImageNameW(process, 0, image.data(), &size);
  CloseHandle(process);
  if (!named) return 1;
  image.resize(size);
  std::printf("{\"pid\":%lu,\"image\":%s,%s}\n", static_cast<unsigned long>(pid),
              json_string(utf8(image.c_str())).c_str(), version_json(image).c_str());
  return 0;
}

int shortcut(const std::wstring& lnk) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  int status = 1;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(lnk.c_str(), STGM_READ))) {
    wchar_t target[MAX_PATH] = L"";
    wchar_t icon[MAX_PATH] = L"";
    int icon_index = 0;
    link->GetPath(target, MAX_PATH, nullptr, 0);
    link->GetIconLocation(icon, MAX_PATH, &icon_index);
    std::printf("{\"target\":%s,\"icon\":%s,\"iconIndex\":%d}\n", json_string(utf8(target)).c_str(),
                json_string(utf8(icon)).c_str(), icon_index);
    status = 0;
  }
  if (file) file->Release();
  if (link) link->Release();
  CoUninitialize();
  return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Lines end in "\n" alone, as the tests read them on either system.
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc < 2) {
    std::fprintf(stderr, "usage: install_probe resources FILE | window [CLASS] | shortcut LNK\n");
    return 64;
  }
  const std::wstring command = argv[1];
  if (command == L"resources" && argc == 3) return resources(argv[2]);
  if (command == L"window") return window(argc > 2 ? argv[2] : L"WrenSagasLauncher");
  if (command == L"shortcut" && argc == 3) return shortcut(argv[2]);
  std::fprintf(stderr, "install_probe: wrong command line\n");
  return 64;
}
