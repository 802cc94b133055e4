// The window shell on Windows: one Win32 window whose whole client area is a WebView2 web view.
//
// Threads: the main thread is the window's, a COM single-threaded apartment; every WebView2 call
// and every WebView2 callback happens on it. Other threads reach it through a queue that the window
// procedure drains on WM_APP_RUN (App::emit, finished asynchronous commands, App::exit).
//
// The page comes from the program's own files under a virtual origin, https://wren.localhost/
// (a `.localhost` name never leaves the machine), answered by the WebResourceRequested handler
// with the file's content type, the content security policy and nosniff. Nothing else may be
// navigated to or opened. The page talks to the backend through `window.wren` (bridge.js) over
// WebView2's web message channel, whose sender is checked against that origin.
//
// The system's folder picker (the common item dialog) is shown over the window on the window's
// thread; a command worker that asks for it waits until it closes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After <windows.h>:
#include <objbase.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <WebView2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>

#include "../blocking_pool.hpp"
#include "../shell.hpp"
#include "../shell_internal.hpp"
#include "bridge_script.hpp"
#include "single_instance_win32.hpp"
#include "wrenpatch/win32_text.hpp"

namespace shell {

namespace {

constexpr wchar_t kWindowClass[] = L"WrenSagasLauncher";
constexpr std::wstring_view kOrigin = L"https://wren.localhost";
constexpr UINT kRunQueued = WM_APP + 1;  // drain the queue of work for the window's thread
constexpr int kIconResource = 32512;
// Workers get this long to reach a safe point after the window closed.
constexpr std::chrono::milliseconds kWorkerJoinLimit{30'000};
// How long the web view may take to start (the runtime's first start on a slow disk is slow).
constexpr std::chrono::milliseconds kWebViewStartLimit{60'000};

// --- text ---------------------------------------------------------------------------------------

using wrenpatch::win32::narrow;
using wrenpatch::win32::widen;

// Takes a string that WebView2 allocated with CoTaskMemAlloc.
std::wstring take(LPWSTR text) {
  std::wstring out = text != nullptr ? std::wstring(text) : std::wstring();
  CoTaskMemFree(text);
  return out;
}

std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  std::string message = std::system_category().message(static_cast<int>(hr));
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? std::string(code) : message + " (" + code + ")";
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// --- COM helpers --------------------------------------------------------------------------------

// Owns one reference to a COM object.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* adopted) : p_(adopted) {}
  Com(const Com& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  Com& operator=(Com other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Com() { reset(); }

  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  // For out-parameters: releases what is held and gives the slot.
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // The same object under another interface; empty when it does not offer it.
  template <class U>
  Com<U> as(const IID& iid) const {
    Com<U> out;
    if (p_ != nullptr) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// A WebView2 callback interface `I` (identified by `Iid`) whose Invoke runs a function.
template <class I, const IID& Iid, class... Args>
class Callback final : public I {
 public:
  explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  ~Callback() = default;
  std::function<HRESULT(Args...)> fn_;
  std::atomic<ULONG> refs_{1};
};

// A callback object, owned by the returned pointer; the API it is passed to keeps its own reference.
template <class I, const IID& Iid, class... Args, class F>
Com<I> callback(F&& fn) {
  return Com<I>(new Callback<I, Iid, Args...>(std::function<HRESULT(Args...)>(std::forward<F>(fn))));
}

using EnvironmentCompleted = ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
using ControllerCompleted = ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR,
                                                      ICoreWebView2EnvironmentOptions*,
                                                      EnvironmentCompleted*);

// The folder of this program's file.
std::filesystem::path program_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::filesystem::path(buffer).parent_path();
}

// `start` when it is a folder, else the nearest folder above it that exists; empty when there is
// none (a drive that is gone).
std::filesystem::path nearest_folder(const std::filesystem::path& start) {
  std::filesystem::path folder = start;
  while (!folder.empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return folder;
    const std::filesystem::path parent = folder.parent_path();
    if (parent == folder) break;
    folder = parent;
  }
  return {};
}

}  // namespace

struct Application::Impl final : App {
  Impl(Context c, CommandTable t) : context(std::move(c)), commands(std::move(t)) {}

  Context context;
  CommandTable commands;
  BlockingPool pool;
  std::atomic<int> exit_status{0};
  // Requested when the window closes or a command asks to exit; engine work ends on it.
  std::stop_source stop;

  // Work for the window's thread, handed over by other threads.
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool queue_closed = false;  // the window is gone: nothing more is accepted
  std::atomic<HWND> window_handle{nullptr};

  // --- window's thread only ---
  HWND window = nullptr;
  DWORD window_thread = 0;
  HBRUSH background = nullptr;
  // The folder picker while it is open over the window, and whether the window was asked to close
  // meanwhile (it closes once the picker has).
  IFileOpenDialog* folder_dialog = nullptr;
  bool close_after_dialog = false;
  bool com_ready = false;
  bool closed = false;  // the window has been destroyed
  HANDLE instance_mutex = nullptr;
  HMODULE loader = nullptr;
  Com<ICoreWebView2Environment> environment;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> webview;
  std::string start_failure;  // why the web view could not be made, once known
  std::map<std::string_view, std::string> unpacked;  // page files, unpacked once

  ~Impl() override {
    if (background != nullptr) DeleteObject(background);
    if (instance_mutex != nullptr) CloseHandle(instance_mutex);
  }

  // --- App: safe from any thread ---
  void emit(std::string_view event, const Json& payload) override {
    Json message = Json::object();
    message["event"] = std::string(event);
    message["payload"] = payload;
    post([this, text = widen(dump(message))] {
      if (webview) webview->PostWebMessageAsJson(text.c_str());
    });
  }

  wrenpatch::Result<std::filesystem::path> local_data_dir() const override {
    return shell::local_data_dir(context.identifier);
  }

  std::stop_token stopping() const override { return stop.get_token(); }

  void exit(int status) override {
    exit_status.store(status);
    stop.request_stop();
    post([this] { close_window(); });
  }

  // Shows the picker on the window's thread and waits for it. Closing the window while it is open
  // ends the wait as a cancel.
  wrenpatch::Result<std::optional<std::filesystem::path>> choose_folder(
      const std::filesystem::path& start) override {
    if (GetCurrentThreadId() == window_thread) {
      return wrenpatch::fail("the folder picker cannot wait on the window's own thread");
    }
    struct Pending {
      std::mutex mutex;
      std::condition_variable_any changed;
      std::optional<Picked> result;
    };
    auto pending = std::make_shared<Pending>();
    const bool queued = post([this, pending, start] {
      Picked result = show_folder_dialog(start);
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
      pending->changed.notify_all();
    });
    if (!queued) return std::optional<std::filesystem::path>{};  // the window is gone
    std::unique_lock lock(pending->mutex);
    // The stop is requested when the window closes (then the queued picker may never run).
    if (!pending->changed.wait(lock, stop.get_token(), [&] { return pending->result.has_value(); })) {
      return std::optional<std::filesystem::path>{};
    }
    return std::move(*pending->result);
  }

  // Queues `fn` for the window's thread. False (and dropped) once the window is gone.
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(queue_mutex);
      if (queue_closed) return false;
      queue.push_back(std::move(fn));
    }
    if (HWND target = window_handle.load()) PostMessageW(target, kRunQueued, 0, 0);
    return true;
  }

  // One item at a time, so that while one runs a modal loop (the folder picker), the items queued
  // after it still run: that loop dispatches the next WM_APP_RUN.
  void run_queued() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(queue_mutex);
        if (queue.empty()) return;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      fn();
    }
  }

  // --- the window ---------------------------------------------------------------------------------
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      if (auto handled = self->on_message(hwnd, message, wparam, lparam)) return *handled;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  std::optional<LRESULT> on_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case kRunQueued:
        run_queued();
        return 0;
      case WM_SIZE:
        // A minimised window's web view is made invisible: the page then sees itself hidden
        // (its embers stop) and the engine draws nothing until the window is restored.
        if (controller) controller->put_IsVisible(wparam == SIZE_MINIMIZED ? FALSE : TRUE);
        if (wparam != SIZE_MINIMIZED) fit_web_view();
        return 0;
      case WM_DPICHANGED: {
        // The system suggests the same logical size at the new scale.
        const RECT* r = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_ACTIVATE:
        if (LOWORD(wparam) != WA_INACTIVE && controller) {
          controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        }
        return std::nullopt;
      case WM_CLOSE:
        close_window();
        return 0;
      case WM_DESTROY:
        on_destroyed();
        return 0;
      default:
        return std::nullopt;
    }
  }

  // Destroys the window; while the folder picker is open, closes the picker first (as cancelled)
  // and the window once the picker's own message loop has ended.
  void close_window() {
    if (window == nullptr) return;
    if (folder_dialog != nullptr) {
      close_after_dialog = true;
      folder_dialog->Close(HRESULT_FROM_WIN32(ERROR_CANCELLED));
      return;
    }
    DestroyWindow(window);
  }

  // --- the folder picker --------------------------------------------------------------------------
  using Picked = wrenpatch::Result<std::optional<std::filesystem::path>>;

  static Picked picker_failure(HRESULT hr) {
    return wrenpatch::fail("the folder picker could not be shown: " + hresult_text(hr));
  }

  // The system's folder picker, owned by the window and opened at `start` (or the nearest folder
  // above it); runs its own message loop until the player picks a folder or cancels. Window's
  // thread only.
  Picked show_folder_dialog(const std::filesystem::path& start) {
    if (closed || window == nullptr) return std::optional<std::filesystem::path>{};
    if (folder_dialog != nullptr) return wrenpatch::fail("the folder picker is open already");
    Com<IFileOpenDialog> dialog;
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put()));
    if (FAILED(hr)) return picker_failure(hr);
    FILEOPENDIALOGOPTIONS options = 0;
    if (FAILED(hr = dialog->GetOptions(&options))) return picker_failure(hr);
    hr = dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    if (FAILED(hr)) return picker_failure(hr);
    // Without a folder to start at, the picker opens where it last was.
    if (const std::filesystem::path folder = nearest_folder(start); !folder.empty()) {
      Com<IShellItem> item;
      if (SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem,
                                                reinterpret_cast<void**>(item.put())))) {
        dialog->SetFolder(item.get());
      }
    }

    folder_dialog = dialog.get();
    hr = dialog->Show(window);
    folder_dialog = nullptr;
    if (close_after_dialog) {
      close_after_dialog = false;
      if (window != nullptr) DestroyWindow(window);
    }
    if (closed) {
      // The window went while the picker was open: its loop may have taken the quit message that
      // run() waits for.
      PostQuitMessage(0);
      return std::optional<std::filesystem::path>{};
    }
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::filesystem::path>{};
    if (FAILED(hr)) return picker_failure(hr);

    const auto unreadable = [](HRESULT why) -> Picked {
      return wrenpatch::fail("the folder picked could not be read: " + hresult_text(why));
    };
    Com<IShellItem> picked;
    if (FAILED(hr = dialog->GetResult(picked.put()))) return unreadable(hr);
    LPWSTR text = nullptr;
    if (FAILED(hr = picked->GetDisplayName(SIGDN_FILESYSPATH, &text))) return unreadable(hr);
    const std::wstring folder = take(text);
    if (folder.empty()) return wrenpatch::fail("the folder picker gave no folder");
    // One spelling per folder: a name typed in as "." or "..\x" may come back as given, and a
    // trailing separator is dropped (a drive's root keeps its own).
    std::filesystem::path normal = std::filesystem::path(folder).lexically_normal();
    if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
    return std::optional<std::filesystem::path>(std::move(normal));
  }

  void fit_web_view() {
    if (!controller || window == nullptr) return;
    RECT client{};
    GetClientRect(window, &client);
    controller->put_Bounds(client);
  }

  // The window's outer rectangle for the configured inner size at `dpi`, centred on the work area
  // of the primary monitor.
  RECT placement(UINT dpi, DWORD style) const {
    const WindowConfig& w = context.window;
    RECT r{0, 0, MulDiv(w.width, static_cast<int>(dpi), 96),
           MulDiv(w.height, static_cast<int>(dpi), 96)};
    AdjustWindowRectExForDpi(&r, style, FALSE, 0, dpi);
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    RECT work{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
      work = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    }
    int left = work.left;
    int top = work.top;
    if (w.centered) {
      left = work.left + ((work.right - work.left) - width) / 2;
      top = work.top + ((work.bottom - work.top) - height) / 2;
    }
    return {left, top, left + width, top + height};
  }

  void on_destroyed() {
    closed = true;
    stop.request_stop();
    {
      std::lock_guard lock(queue_mutex);
      queue_closed = true;
    }
    window_handle.store(nullptr);
    if (controller) controller->Close();
    window = nullptr;
    PostQuitMessage(0);
  }

  // --- page files ---------------------------------------------------------------------------------
  // The bytes of `asset`, unpacked on first use and kept.
  const std::string* asset_bytes(const Asset& asset) {
    if (auto found = unpacked.find(asset.path); found != unpacked.end()) return &found->second;
    auto bytes = unpack(asset);
    if (!bytes) return nullptr;
    return &unpacked.emplace(asset.path, std::move(*bytes)).first->second;
  }

  // Answers a request for our origin: the page file at the request's path, or 404.
  HRESULT on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
    Com<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
    LPWSTR uri_text = nullptr;
    LPWSTR method_text = nullptr;
    request->get_Uri(&uri_text);
    request->get_Method(&method_text);
    const std::wstring uri = take(uri_text);
    const std::wstring method = take(method_text);

    const Asset* asset = nullptr;
    const std::wstring prefix = std::wstring(kOrigin) + L"/";
    if (method == L"GET" && uri.starts_with(prefix)) {
      std::wstring path = uri.substr(kOrigin.size());
      path = path.substr(0, path.find_first_of(L"?#"));
      asset = detail::find_asset(context, narrow(path));
    }
    const std::string* bytes = asset != nullptr ? asset_bytes(*asset) : nullptr;

    Com<ICoreWebView2WebResourceResponse> response;
    HRESULT hr;
    if (bytes == nullptr) {
      hr = environment->CreateWebResourceResponse(nullptr, 404, L"Not Found",
                                                  L"Cache-Control: no-store", response.put());
    } else {
      Com<IStream> stream(SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes->data()),
                                            static_cast<UINT>(bytes->size())));
      if (!stream) return E_OUTOFMEMORY;
      std::wstring headers;
      for (const auto& [name, value] : detail::page_headers(context, *asset)) {
        if (!headers.empty()) headers += L"\r\n";
        headers += widen(std::string(name) + ": " + value);
      }
      hr = environment->CreateWebResourceResponse(stream.get(), 200, L"OK", headers.c_str(),
                                                  response.put());
    }
    if (FAILED(hr)) return hr;
    return args->put_Response(response.get());
  }

  // --- the bridge ---------------------------------------------------------------------------------
  // Answers the page's call `id`. After the window closed there is no page left to answer.
  void answer(const std::string& id, const CommandResult& r) {
    if (closed || !webview) return;
    Json message = Json::object();
    message["id"] = id;
    message["ok"] = r.has_value();
    if (r) {
      message["value"] = *r;
    } else {
      message["error"] = r.error();
    }
    webview->PostWebMessageAsJson(widen(dump(message)).c_str());
  }

  // A call from the page: look the command up, check its arguments, then run it here (sync) or on
  // the blocking pool (async) and answer it.
  HRESULT on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source_text = nullptr;
    if (FAILED(args->get_Source(&source_text))) return S_OK;
    // Only our own page may call: anything else (a frame of another origin) is ignored.
    if (!take(source_text).starts_with(std::wstring(kOrigin) + L"/")) return S_OK;
    LPWSTR json_text = nullptr;
    if (FAILED(args->get_WebMessageAsJson(&json_text))) return S_OK;
    const Json message = Json::parse(narrow(take(json_text)), nullptr, false);
    if (!message.is_object()) return S_OK;

    if (context.testing.console_to_stderr && message.contains("log") && message["log"].is_string()) {
      std::fprintf(stderr, "%s\n", message["log"].get<std::string>().c_str());
      std::fflush(stderr);
      return S_OK;
    }
    if (!message.contains("id") || !message["id"].is_string()) return S_OK;  // cannot be answered
    const std::string id = message["id"].get<std::string>();
    if (!message.contains("cmd") || !message["cmd"].is_string() || !message.contains("args") ||
        !message["args"].is_string()) {
      answer(id, std::unexpected("malformed bridge message"));
      return S_OK;
    }
    detail::handle_call(
        {commands, pool, *this,
         [this](const std::string& call, const CommandResult& result) { answer(call, result); },
         [this](std::function<void()> fn) { post(std::move(fn)); }},
        id, message["cmd"].get<std::string>(), message["args"].get<std::string>());
    return S_OK;
  }

  // --- the web view -------------------------------------------------------------------------------
  // Loads the runtime's loader from beside the program and starts creating the environment; the
  // rest happens in the completion handlers, on this thread, as the message loop runs.
  wrenpatch::Status start_web_view(const std::filesystem::path& data_dir) {
    const std::filesystem::path loader_path = program_folder() / L"WebView2Loader.dll";
    loader = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader == nullptr) {
      return wrenpatch::fail("WebView2Loader.dll could not be loaded from beside the launcher (" +
                             hresult_text(HRESULT_FROM_WIN32(GetLastError())) + ")");
    }
    auto create = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(
        GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create == nullptr) {
      return wrenpatch::fail("WebView2Loader.dll does not offer CreateCoreWebView2EnvironmentWithOptions");
    }
    // The runtime keeps its profile in the launcher's local data folder: the default, beside the
    // program, is not writable under Program Files.
    const std::filesystem::path user_data = data_dir / L"EBWebView";
    auto completed = callback<EnvironmentCompleted, IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                              HRESULT, ICoreWebView2Environment*>(
        [this](HRESULT result, ICoreWebView2Environment* created) -> HRESULT {
          if (FAILED(result) || created == nullptr) {
            start_failure = creation_failure(result);
            return S_OK;
          }
          environment = Com<ICoreWebView2Environment>(created);
          created->AddRef();
          if (closed) return S_OK;
          return create_controller();
        });
    const HRESULT hr = create(nullptr, user_data.c_str(), nullptr, completed.get());
    if (FAILED(hr)) return wrenpatch::fail(creation_failure(hr));
    return {};
  }

  static std::string creation_failure(HRESULT hr) {
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
      return "the WebView2 runtime is not installed (" + hresult_text(hr) + ")";
    }
    return "the web view could not be created: " + hresult_text(hr);
  }

  HRESULT create_controller() {
    auto completed = callback<ControllerCompleted, IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                              HRESULT, ICoreWebView2Controller*>(
        [this](HRESULT result, ICoreWebView2Controller* created) -> HRESULT {
          if (FAILED(result) || created == nullptr) {
            start_failure = creation_failure(result);
            return S_OK;
          }
          created->AddRef();
          Com<ICoreWebView2Controller> made(created);
          if (closed) {
            made->Close();
            return S_OK;
          }
          controller = made;
          if (auto status = set_up_web_view(); !status) {
            start_failure = status.error().to_string();
          }
          return S_OK;
        });
    const HRESULT hr = environment->CreateCoreWebView2Controller(window, completed.get());
    if (FAILED(hr)) start_failure = creation_failure(hr);
    return S_OK;
  }

  // Settings, the page's origin, the bridge and the navigation rules; then the first page.
  // Fails with "<call> failed: <reason>" when `hr` says the call failed.
  static wrenpatch::Status check(HRESULT hr, const char* what) {
    if (FAILED(hr)) return wrenpatch::fail(std::string(what) + " failed: " + hresult_text(hr));
    return {};
  }

  // What the page may do: no context menus, status bar, zoom, host objects or browser keys;
  // messages to the launcher, yes.
  wrenpatch::Status apply_settings() {
    Com<ICoreWebView2Settings> settings;
    if (auto s = check(webview->get_Settings(settings.put()), "get_Settings"); !s) return s;
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(context.window.devtools ? TRUE : FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);
    // Browser keys (reload, find, print, zoom, history) have no place in a one-page launcher.
    if (auto settings3 = settings.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
      settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
    return {};
  }

  // The page's files come from the program; only our own origin is shown; no new windows; the
  // page's messages reach the bridge.
  wrenpatch::Status add_handlers() {
    const std::wstring filter = std::wstring(kOrigin) + L"/*";
    if (auto s = check(webview->AddWebResourceRequestedFilter(filter.c_str(),
                                                              COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                       "AddWebResourceRequestedFilter");
        !s) {
      return s;
    }
    EventRegistrationToken token{};
    webview->add_WebResourceRequested(
        callback<ICoreWebView2WebResourceRequestedEventHandler,
                 IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                 ICoreWebView2WebResourceRequestedEventArgs*>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
              return on_resource_requested(args);
            })
            .get(),
        &token);
    // Only our own origin may be shown, in the page and in any frame; a refused navigation
    // leaves the page as it was.
    const auto refuse = callback<ICoreWebView2NavigationStartingEventHandler,
                                 IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                 ICoreWebView2NavigationStartingEventArgs*>(
        [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
          return refuse_foreign(args);
        });
    webview->add_NavigationStarting(refuse.get(), &token);
    webview->add_FrameNavigationStarting(refuse.get(), &token);
    // No new windows: marked handled, with none given.
    webview->add_NewWindowRequested(
        callback<ICoreWebView2NewWindowRequestedEventHandler,
                 IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                 ICoreWebView2NewWindowRequestedEventArgs*>(
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
              return args->put_Handled(TRUE);
            })
            .get(),
        &token);
    webview->add_WebMessageReceived(
        callback<ICoreWebView2WebMessageReceivedEventHandler,
                 IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                 ICoreWebView2WebMessageReceivedEventArgs*>(
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
              return on_web_message(args);
            })
            .get(),
        &token);
    return {};
  }

  // The bridge script, and in test builds before it the console's channel to standard error.
  void add_page_scripts() {
    if (context.testing.console_to_stderr) {
      // Test builds only: the page's console errors and warnings and its uncaught errors go to
      // standard error through the message channel (kept before the bridge hides it).
      add_script(LR"JS((() => {
  const channel = window.chrome && window.chrome.webview;
  if (!channel) return;
  const send = (kind, parts) => {
    try { channel.postMessage({ log: 'console ' + kind + ': ' + parts.map(String).join(' ') }); } catch {}
  };
  for (const kind of ['error', 'warn', 'log']) {
    const original = console[kind].bind(console);
    console[kind] = (...parts) => { send(kind, parts); original(...parts); };
  }
  window.addEventListener('error', (e) => send('error', [e.message]));
})();)JS");
    }
    add_script(widen(kBridgeScript));
  }

  wrenpatch::Status set_up_web_view() {
    if (auto s = check(controller->get_CoreWebView2(webview.put()), "get_CoreWebView2"); !s) {
      return s;
    }
    fit_web_view();
    const std::uint32_t rgb = context.window.background_rgb;
    if (auto controller2 = controller.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
      COREWEBVIEW2_COLOR colour{255, static_cast<BYTE>((rgb >> 16) & 0xff),
                                static_cast<BYTE>((rgb >> 8) & 0xff), static_cast<BYTE>(rgb & 0xff)};
      controller2->put_DefaultBackgroundColor(colour);
    }

    if (auto s = apply_settings(); !s) return s;
    if (auto s = add_handlers(); !s) return s;
    add_page_scripts();
    const std::wstring first = std::wstring(kOrigin) + widen(context.window.page);
    return check(webview->Navigate(first.c_str()), "Navigate");
  }

  void add_script(const std::wstring& script) {
    webview->AddScriptToExecuteOnDocumentCreated(
        script.c_str(),
        callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                 IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                 LPCWSTR>([](HRESULT, LPCWSTR) { return S_OK; })
            .get());
  }

  static HRESULT refuse_foreign(ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri_text = nullptr;
    const std::wstring uri = SUCCEEDED(args->get_Uri(&uri_text)) ? take(uri_text) : L"";
    if (!uri.starts_with(std::wstring(kOrigin) + L"/")) args->put_Cancel(TRUE);
    return S_OK;
  }

  // --- open and run -------------------------------------------------------------------------------
  // Claims this user's single instance for the data folder; gives `other_instance` when a running
  // launcher took the activation, nothing when this one goes on to open its window.
  std::optional<Opened> claim_instance(const std::filesystem::path& data_dir) {
    InstanceClaim claim = claim_single_instance(context.identifier, data_dir, kWindowClass);
    switch (claim.outcome) {
      case InstanceClaim::Outcome::other_instance:
        return Opened::other_instance;
      case InstanceClaim::Outcome::unconfirmed:
        // Better a second window than none: the engine's lock on the game folder still keeps two
        // updates apart.
        std::fprintf(stderr,
                     "the launcher cannot make sure that it runs only once (%s); it opens its "
                     "window anyway\n",
                     claim.reason.c_str());
        break;
      case InstanceClaim::Outcome::claimed:
        instance_mutex = claim.mutex;
        break;
    }
    return std::nullopt;
  }

  // Registers the window class and creates and shows the window, placed for its monitor's DPI.
  wrenpatch::Status create_window() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    const WindowConfig& w = context.window;
    const std::uint32_t rgb = w.background_rgb;
    background = CreateSolidBrush(RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Impl::window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow (IDC_ARROW)
    wc.hbrBackground = background;
    wc.lpszClassName = kWindowClass;
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                             0, 0, LR_DEFAULTSIZE | LR_SHARED));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource),
                                               IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    if (RegisterClassExW(&wc) == 0) {
      return wrenpatch::fail("the window class could not be registered: " +
                             hresult_text(HRESULT_FROM_WIN32(GetLastError())));
    }

    // No resizing and no maximising (the page has one fixed layout).
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    if (w.resizable) style |= WS_THICKFRAME;
    if (w.maximizable) style |= WS_MAXIMIZEBOX;
    // Placed for the system's DPI first, then for the DPI of the monitor it opened on.
    RECT r = placement(GetDpiForSystem(), style);
    window = CreateWindowExW(0, kWindowClass, widen(w.title).c_str(), style, r.left, r.top,
                             r.right - r.left, r.bottom - r.top, nullptr, nullptr, instance, this);
    if (window == nullptr) {
      // Without a desktop to show it on (a service session, wine without a display) the system
      // may give no reason at all.
      const DWORD error = GetLastError();
      return wrenpatch::fail(error != 0 ? "the window could not be created: " +
                                              hresult_text(HRESULT_FROM_WIN32(error))
                                        : std::string("the window could not be created (no desktop to show it on)"));
    }
    if (const UINT dpi = GetDpiForWindow(window); dpi != 0 && dpi != GetDpiForSystem()) {
      r = placement(dpi, style);
      SetWindowPos(window, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    }
    window_handle.store(window);
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    return {};
  }

  // Runs the message loop until the web view has started, failed, or not started in time; the
  // window is destroyed when it did not start.
  wrenpatch::Status wait_for_web_view() {
    const auto deadline = std::chrono::steady_clock::now() + kWebViewStartLimit;
    while (!closed && !webview && start_failure.empty()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        start_failure = "the web view did not start within " +
                        std::to_string(kWebViewStartLimit.count() / 1000) + " s";
        break;
      }
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          PostQuitMessage(static_cast<int>(msg.wParam));  // for run()
          break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    if (!start_failure.empty() && !closed) {
      DestroyWindow(window);
      return wrenpatch::fail(start_failure);
    }
    return {};
  }

  wrenpatch::Result<Opened> open() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) return wrenpatch::fail("COM could not be set up: " + hresult_text(com));
    com_ready = true;
    window_thread = GetCurrentThreadId();

    auto data_dir = local_data_dir();
    if (!data_dir) return std::unexpected(std::move(data_dir).error());
    if (auto other = claim_instance(*data_dir)) return *other;
    if (auto created = create_window(); !created) {
      return std::unexpected(std::move(created).error());
    }
    // The window shows its background while the web view starts; a failure to start it is a
    // failure to open.
    if (auto started = start_web_view(*data_dir); !started) {
      DestroyWindow(window);
      return std::unexpected(std::move(started).error());
    }
    if (auto ready = wait_for_web_view(); !ready) return std::unexpected(std::move(ready).error());
    return Opened::window;
  }

  int run() {
    if (!closed) {
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    closed = true;
    const int status = exit_status.load();
    stop.request_stop();
    {
      std::lock_guard lock(queue_mutex);
      queue_closed = true;
    }
    // The window is gone: a launcher started from now on opens its own window.
    if (instance_mutex != nullptr) {
      CloseHandle(instance_mutex);
      instance_mutex = nullptr;
    }
    // Engine work ends at its next safe point once asked to; the workers are then joined. Only
    // when one does not come back in time does the process end at once, without running static
    // destructors so that no worker races them; the engine's marker makes the next start resume
    // an update cut off like that.
    if (!pool.stop(kWorkerJoinLimit)) {
      std::fflush(stdout);
      std::fflush(stderr);
      ExitProcess(static_cast<UINT>(status));
    }
    run_queued();  // answers for a page that is gone: they only release what they hold
    webview.reset();
    controller.reset();
    environment.reset();
    if (com_ready) CoUninitialize();
    com_ready = false;
    return status;
  }
};

Application::Application(Context context, CommandTable commands)
    : impl_(std::make_unique<Impl>(std::move(context), std::move(commands))) {}

Application::~Application() = default;

wrenpatch::Result<Application::Opened> Application::open() { return impl_->open(); }

int Application::run() { return impl_->run(); }

}  // namespace shell
