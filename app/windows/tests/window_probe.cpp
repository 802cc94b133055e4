// Looks at, or acts on, the launcher's top-level window from another process of the same wine (or
// Windows) session, for the window tests. The window is found by its class name.
//
//   window_probe probe    [CLASS]       waits up to 30 s for a visible window, prints it as JSON
//   window_probe count    [CLASS]       prints how many visible windows of the class there are
//   window_probe close    [CLASS]       posts WM_CLOSE to the window, prints its process id
//   window_probe minimize [CLASS]       minimizes the window
//   window_probe gone     [CLASS] [MS]  waits until no window of the class exists (default 30000)
//   window_probe pixel    [CLASS] [X Y] prints the screen's colour at a point of the client area
//                                       (default 4 4) as #RRGGBB
//   window_probe dpi                    prints the DPI this session gives a DPI-aware program
//   window_probe restore  [CLASS]       restores the (minimized) window
//   window_probe dialog                 waits up to 30 s for a visible dialog window of the
//                                       launcher's process (the folder picker), prints it as JSON
//                                       with its controls
//   window_probe dialog-type TEXT       types TEXT into that window's name field and presses Enter
//   window_probe dialog-key return|escape  presses the key in that window
//
// CLASS defaults to WrenSagasLauncher. Exit status 2 (with a line on stderr) means no window came
// within 30 s, 1 a failed action or a timeout of `gone`, 64 a wrong command line.
//
// Wine (8) cannot read another process's class brush or class icons: "classReadable" is then false
// and "background" and "icon" are null. Windows cannot read another process's brush either, only
// a stock brush or a system colour; `pixel` shows what the window really paints on both. Wine's
// GetDpiForWindow on another process's window gives the DPI the wine session started with, so the
// tests restart the wine server after a change of DPI.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#include <shellscalingapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "probe_text.hpp"

namespace {

using probe::json_string;
using probe::utf8;

constexpr DWORD kWaitMs = 30000;
constexpr DWORD kPollMs = 50;

struct Search {
  std::wstring cls;
  bool visible_only;
  std::vector<HWND> found;
};

BOOL CALLBACK collect(HWND hwnd, LPARAM param) {
  auto& search = *reinterpret_cast<Search*>(param);
  wchar_t name[256];
  const int n = GetClassNameW(hwnd, name, 256);
  if (n > 0 && search.cls == std::wstring(name, static_cast<std::size_t>(n)) &&
      (!search.visible_only || IsWindowVisible(hwnd)))
    search.found.push_back(hwnd);
  return TRUE;
}

// The top-level windows of the class, in z-order (topmost first).
std::vector<HWND> windows_of(const std::wstring& cls, bool visible_only) {
  Search search{cls, visible_only, {}};
  EnumWindows(collect, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND wait_for_window(const std::wstring& cls) {
  const ULONGLONG end = GetTickCount64() + kWaitMs;
  for (;;) {
    const auto found = windows_of(cls, true);
    if (!found.empty()) return found.front();
    if (GetTickCount64() >= end) return nullptr;
    Sleep(kPollMs);
  }
}

const char* boolean(bool value) { return value ? "true" : "false"; }

std::string rect_json(const RECT& r) {
  return "{\"left\":" + std::to_string(r.left) + ",\"top\":" + std::to_string(r.top) +
         ",\"width\":" + std::to_string(r.right - r.left) +
         ",\"height\":" + std::to_string(r.bottom - r.top) + "}";
}

std::string colour_json(COLORREF colour) {
  char text[16];
  std::snprintf(text, sizeof text, "\"#%02X%02X%02X\"", GetRValue(colour), GetGValue(colour),
                GetBValue(colour));
  return text;
}

// A class field of the window; false when this process may not read it.
bool class_field(HWND hwnd, int index, ULONG_PTR& value) {
  SetLastError(ERROR_SUCCESS);
  value = static_cast<ULONG_PTR>(GetClassLongPtrW(hwnd, index));
  return value != 0 || GetLastError() == ERROR_SUCCESS;
}

// The class brush's colour. A class may name a system colour (COLOR_xxx + 1) instead of a brush.
std::string background_json(ULONG_PTR value) {
  if (value == 0) return "null";
  if (value <= COLOR_MENUBAR + 1) return colour_json(GetSysColor(static_cast<int>(value - 1)));
  LOGBRUSH brush{};
  if (GetObjectW(reinterpret_cast<HBRUSH>(value), sizeof brush, &brush) != sizeof brush ||
      brush.lbStyle != BS_SOLID)
    return "null";
  return colour_json(brush.lbColor);
}

// {"present":bool,"width":n,"height":n}; the size is null when the icon cannot be read.
std::string icon_json(ULONG_PTR value) {
  const auto icon = reinterpret_cast<HICON>(value);
  if (icon == nullptr) return "{\"present\":false,\"width\":null,\"height\":null}";
  ICONINFO info{};
  std::string size = "\"width\":null,\"height\":null";
  if (GetIconInfo(icon, &info)) {
    BITMAP bitmap{};
    const HBITMAP source = info.hbmColor != nullptr ? info.hbmColor : info.hbmMask;
    if (GetObjectW(source, sizeof bitmap, &bitmap) == sizeof bitmap) {
      // A monochrome icon's mask holds the AND and XOR halves one above the other.
      const LONG height = info.hbmColor != nullptr ? bitmap.bmHeight : bitmap.bmHeight / 2;
      size =
          "\"width\":" + std::to_string(bitmap.bmWidth) + ",\"height\":" + std::to_string(height);
    }
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  }
  return "{\"present\":true," + size + "}";
}

template <typename F>
F user32_function(const char* name) {
  return reinterpret_cast<F>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

UINT window_dpi(HWND hwnd) {
  using Fn = UINT(WINAPI*)(HWND);
  const auto get = user32_function<Fn>("GetDpiForWindow");
  return get != nullptr ? get(hwnd) : 0;
}

std::string probe_json(HWND hwnd) {
  wchar_t title[1024];
  const int title_length = GetWindowTextW(hwnd, title, 1024);
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  RECT client{}, window{}, work{};
  GetClientRect(hwnd, &client);
  GetWindowRect(hwnd, &window);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // Centred within 1 px: the window's offsets from the work area's edges differ by at most 2 px.
  const LONG dx = (window.left - work.left) - (work.right - window.right);
  const LONG dy = (window.top - work.top) - (work.bottom - window.bottom);
  const bool centered = std::labs(dx) <= 2 && std::labs(dy) <= 2;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  ULONG_PTR brush = 0, icon_large = 0, icon_small = 0;
  const bool class_readable = class_field(hwnd, GCLP_HBRBACKGROUND, brush) &&
                              class_field(hwnd, GCLP_HICON, icon_large) &&
                              class_field(hwnd, GCLP_HICONSM, icon_small);

  std::string out = "{\"title\":" + json_string(utf8(title, title_length));
  out += ",\"style\":" + std::to_string(style) + ",\"exStyle\":" + std::to_string(ex_style);
  out += ",\"thickFrame\":" + std::string(boolean(style & WS_THICKFRAME));
  out += ",\"maximizeBox\":" + std::string(boolean(style & WS_MAXIMIZEBOX));
  out += ",\"minimizeBox\":" + std::string(boolean(style & WS_MINIMIZEBOX));
  out += ",\"sysMenu\":" + std::string(boolean(style & WS_SYSMENU));
  out += ",\"caption\":" + std::string(boolean((style & WS_CAPTION) == WS_CAPTION));
  out += ",\"client\":{\"width\":" + std::to_string(client.right - client.left) +
         ",\"height\":" + std::to_string(client.bottom - client.top) + "}";
  out += ",\"window\":" + rect_json(window);
  out += ",\"dpi\":" + std::to_string(window_dpi(hwnd));
  out += ",\"workArea\":" + rect_json(work);
  out += ",\"centered\":" + std::string(boolean(centered));
  out += ",\"classReadable\":" + std::string(boolean(class_readable));
  out += ",\"background\":" + (class_readable ? background_json(brush) : "null");
  out += ",\"icon\":" + (class_readable ? "{\"large\":" + icon_json(icon_large) +
                                              ",\"small\":" + icon_json(icon_small) + "}"
                                        : std::string("null"));
  out += ",\"pid\":" + std::to_string(pid);
  out += ",\"visible\":" + std::string(boolean(IsWindowVisible(hwnd)));
  out += ",\"iconic\":" + std::string(boolean(IsIconic(hwnd)));
  out += ",\"foreground\":" + std::string(boolean(GetForegroundWindow() == hwnd));
  return out + "}";
}

// What a DPI-aware program is told here: the system DPI, the primary monitor's and the screen
// device context's.
std::string dpi_json() {
  using SystemFn = UINT(WINAPI*)();
  const auto system = user32_function<SystemFn>("GetDpiForSystem");
  UINT mx = 0, my = 0;
  const HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &mx, &my))) mx = 0;
  const HDC screen = GetDC(nullptr);
  const int log_pixels = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return "{\"system\":" + std::to_string(system != nullptr ? system() : 0) +
         ",\"monitor\":" + std::to_string(mx) + ",\"logPixels\":" + std::to_string(log_pixels) +
         "}";
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int no_window(const std::wstring& cls) {
  std::fprintf(stderr, "window_probe: no visible top-level window of class %s within %lu ms\n",
               utf8(cls.data(), static_cast<int>(cls.size())).c_str(),
               static_cast<unsigned long>(kWaitMs));
  return 2;
}

// --- the launcher's dialogs ----------------------------------------------------------------------

struct DialogSearch {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK find_dialog(HWND hwnd, LPARAM param) {
  auto& search = *reinterpret_cast<DialogSearch*>(param);
  wchar_t name[16];
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == search.pid && IsWindowVisible(hwnd) && GetClassNameW(hwnd, name, 16) > 0 &&
      std::wstring(name) == L"#32770") {
    search.found = hwnd;
    return FALSE;
  }
  return TRUE;
}

// The launcher's window and a visible dialog window of its process, waiting up to 30 s for it.
std::pair<HWND, HWND> wait_for_dialog() {
  const ULONGLONG end = GetTickCount64() + kWaitMs;
  for (;;) {
    for (HWND launcher : windows_of(L"WrenSagasLauncher", true)) {
      DialogSearch search{0, nullptr};
      GetWindowThreadProcessId(launcher, &search.pid);
      EnumWindows(find_dialog, reinterpret_cast<LPARAM>(&search));
      if (search.found != nullptr) return {launcher, search.found};
    }
    if (GetTickCount64() >= end) return {nullptr, nullptr};
    Sleep(kPollMs);
  }
}

std::string class_of(HWND hwnd) {
  wchar_t name[256];
  const int n = GetClassNameW(hwnd, name, 256);
  return utf8(name, n > 0 ? n : 0);
}

std::string text_of(HWND hwnd) {
  wchar_t text[1024];
  // WM_GETTEXT reaches another process's controls; GetWindowTextW would not read them.
  const auto n = SendMessageW(hwnd, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text));
  return utf8(text, static_cast<int>(n));
}

BOOL CALLBACK collect_child(HWND hwnd, LPARAM param) {
  reinterpret_cast<std::vector<HWND>*>(param)->push_back(hwnd);
  return TRUE;
}

std::vector<HWND> controls_of(HWND dialog) {
  std::vector<HWND> out;
  EnumChildWindows(dialog, collect_child, reinterpret_cast<LPARAM>(&out));
  return out;
}

std::string dialog_json(HWND launcher, HWND dialog) {
  RECT r{};
  GetWindowRect(dialog, &r);
  std::string out = "{\"title\":" + json_string(text_of(dialog));
  out += ",\"class\":" + json_string(class_of(dialog));
  out += ",\"window\":" + rect_json(r);
  out += ",\"owned\":" + std::string(boolean(GetAncestor(dialog, GA_ROOTOWNER) == launcher));
  out += ",\"launcherEnabled\":" + std::string(boolean(IsWindowEnabled(launcher)));
  out += ",\"controls\":[";
  bool first = true;
  for (HWND control : controls_of(dialog)) {
    if (!IsWindowVisible(control)) continue;
    if (!first) out += ",";
    first = false;
    out += "{\"class\":" + json_string(class_of(control)) +
           ",\"id\":" + std::to_string(GetDlgCtrlID(control)) +
           ",\"text\":" + json_string(text_of(control)) + "}";
  }
  return out + "]}";
}

// The dialog's field for a name: its visible edit control that takes the keyboard (within a
// combo box on most dialogs).
HWND name_field(HWND dialog) {
  for (HWND control : controls_of(dialog)) {
    if (IsWindowVisible(control) && IsWindowEnabled(control) && class_of(control) == "Edit" &&
        (GetWindowLongPtrW(control, GWL_STYLE) & ES_READONLY) == 0)
      return control;
  }
  return nullptr;
}

// A key pressed in `control`: posted, as typing would, through the dialog's own message loop,
// which turns Enter and Escape into its default and cancel buttons.
void press(HWND control, UINT key) {
  PostMessageW(control, WM_KEYDOWN, key, 1);
  PostMessageW(control, WM_KEYUP, key, 1 | (1u << 30) | (1u << 31));
}

}  // namespace

int main(int argc, char** argv) {
  // Lines end in "\n" alone, as the tests read them on either system.
  _setmode(_fileno(stdout), _O_BINARY);
  // Per-monitor aware, so that sizes and positions are the window's own pixels, never scaled for
  // this program.
  using AwarenessFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  const auto set_awareness = user32_function<AwarenessFn>("SetProcessDpiAwarenessContext");
  if (set_awareness == nullptr || !set_awareness(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
    SetProcessDPIAware();

  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: window_probe probe|count|close|minimize|restore|gone|pixel|dpi [CLASS] ...\n"
                 "       window_probe dialog|dialog-type TEXT|dialog-key return|escape\n");
    return 64;
  }
  const std::string command = argv[1];
  std::wstring cls = L"WrenSagasLauncher";
  if (argc > 2) {
    // Class names are ASCII.
    cls.assign(argv[2], argv[2] + std::strlen(argv[2]));
  }

  if (command == "probe") {
    const HWND hwnd = wait_for_window(cls);
    if (hwnd == nullptr) return no_window(cls);
    print_line(probe_json(hwnd));
    return 0;
  }
  if (command == "count") {
    print_line(std::to_string(windows_of(cls, true).size()));
    return 0;
  }
  if (command == "close" || command == "minimize") {
    const HWND hwnd = wait_for_window(cls);
    if (hwnd == nullptr) return no_window(cls);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (command == "close") {
      if (!PostMessageW(hwnd, WM_CLOSE, 0, 0)) return 1;
      print_line(std::to_string(pid));
      return 0;
    }
    // ShowWindow on another thread's window returns once that thread has handled it.
    ShowWindow(hwnd, SW_MINIMIZE);
    return IsIconic(hwnd) ? 0 : 1;
  }
  if (command == "gone") {
    const DWORD ms = argc > 3 ? static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)) : kWaitMs;
    const ULONGLONG end = GetTickCount64() + ms;
    while (!windows_of(cls, false).empty()) {
      if (GetTickCount64() >= end) return 1;
      Sleep(kPollMs);
    }
    return 0;
  }
  if (command == "pixel") {
    const HWND hwnd = wait_for_window(cls);
    if (hwnd == nullptr) return no_window(cls);
    POINT point{argc > 4 ? std::atoi(argv[3]) : 4, argc > 4 ? std::atoi(argv[4]) : 4};
    ClientToScreen(hwnd, &point);
    const HDC screen = GetDC(nullptr);
    const COLORREF colour = GetPixel(screen, point.x, point.y);
    ReleaseDC(nullptr, screen);
    if (colour == CLR_INVALID) return 1;
    const std::string quoted = colour_json(colour);
    print_line(quoted.substr(1, quoted.size() - 2));
    return 0;
  }
  if (command == "dpi") {
    print_line(dpi_json());
    return 0;
  }
  if (command == "restore") {
    const auto found = windows_of(cls, false);
    if (found.empty()) return no_window(cls);
    ShowWindow(found.front(), SW_RESTORE);
    return IsIconic(found.front()) ? 1 : 0;
  }
  if (command == "dialog" || command == "dialog-type" || command == "dialog-key") {
    const auto [launcher, dialog] = wait_for_dialog();
    if (dialog == nullptr) {
      std::fprintf(stderr, "window_probe: no dialog of the launcher within %lu ms\n",
                   static_cast<unsigned long>(kWaitMs));
      return 2;
    }
    if (command == "dialog") {
      print_line(dialog_json(launcher, dialog));
      return 0;
    }
    if (argc < 3) return 64;
    if (command == "dialog-type") {
      const HWND field = name_field(dialog);
      if (field == nullptr) return 1;
      // The text as given, whatever the code page: from the wide command line.
      int count = 0;
      LPWSTR* wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
      if (wide_args == nullptr || count < 3) return 64;
      SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide_args[2]));
      LocalFree(wide_args);
      press(field, VK_RETURN);
      return 0;
    }
    const std::string key = argv[2];
    if (key != "return" && key != "escape") return 64;
    const HWND field = name_field(dialog);
    press(field != nullptr ? field : dialog, key == "return" ? VK_RETURN : VK_ESCAPE);
    return 0;
  }
  std::fprintf(stderr, "window_probe: unknown command %s\n", command.c_str());
  return 64;
}
