// A small shell of its own that drives the stand-in WebView2Loader.dll the way the launcher's
// window does, for standin.test.mjs. It serves a two-file page from https://app.test/ through
// WebResourceRequested with a content security policy, refuses every navigation elsewhere, keeps
// new windows from opening (except for URIs containing "popup-allowed"), and answers web
// messages: a message with "cmd" runs that command, any other is echoed back with what the
// event arguments gave.
//
// It writes "result: name=value" lines on standard output for the test to read.
//   standin_client.exe            the page, until the page sends {"cmd":"close"} or the window closes
//   standin_client.exe no-runtime only the environment creation, whose result it prints
#include <windows.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace {

// ---- COM helpers ---------------------------------------------------------------------------------

template <class T>
class Ptr {
public:
  // A Ptr owns one counted reference or holds null; put() adopts a reference that a callee hands
  // over, while from() adds one to a pointer that is only borrowed.
  Ptr() = default;
  Ptr(const Ptr& o) : p_(o.p_) { if (p_) p_->AddRef(); }
  // Taking the argument by value makes the copy first; after the swap its destructor releases the
  // old pointer, so assigning a Ptr to itself is harmless.
  Ptr& operator=(Ptr o) { std::swap(p_, o.p_); return *this; }
  ~Ptr() { if (p_) p_->Release(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // Drops the held reference before giving out the address, because the callee overwrites the slot
  // without releasing what was there.
  T** put() { *this = Ptr(); return &p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Another interface of the same object.
  template <class U>
  Ptr<U> as(REFIID iid) const {
    Ptr<U> out;
    // The reference that QueryInterface returns goes straight into the result; an object without
    // the interface gives an empty Ptr, which callers test as a bool.
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }
  // For pointers that the caller does not own, such as the arguments of a completion handler,
  // which must be kept beyond the call.
  static Ptr from(T* p) {
    Ptr out;
    out.p_ = p;
    if (p) p->AddRef();
    return out;
  }

private:
  T* p_ = nullptr;
};

// A completion or event handler around a function: Callback<ICoreWebView2...Handler>.
template <class I, class Signature = decltype(&I::Invoke)>
class Callback;

// Takes the parameter list apart from the type of the interface's own Invoke, so one class serves
// handlers with different arguments. For the navigation handler, A... is the webview pointer and
// the event arguments pointer.
template <class I, class... A>
class Callback<I, HRESULT (I::*)(A...)> final : public I {
public:
  Callback(REFIID iid, std::function<HRESULT(A...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // Only IUnknown and the one handler interface given at construction are answered.
    if (iid != IID_IUnknown && iid != iid_) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = this;
    AddRef();
    return S_OK;
  }
  // The count is a plain integer, so references must be taken and dropped on one thread.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first because refs_ no longer exists after the delete.
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }

private:
  // Private, so that a handler cannot live on the stack or be deleted directly; only Release ends
  // it.
  virtual ~Callback() = default;
  IID iid_;
  std::function<HRESULT(A...)> fn_;
  // Starts at one for whoever called new, who must release it.
  ULONG refs_ = 1;
};

template <class I, class F>
Ptr<I> callback(REFIID iid, F fn) {
  // The count goes from 1 at new to 2 in from() and back to 1 at Release, leaving the returned Ptr
  // as sole owner. Callers often pass .get() of a temporary, so the receiver must take its own
  // reference before the statement ends.
  auto* raw = new Callback<I>(iid, std::move(fn));
  auto out = Ptr<I>::from(raw);
  raw->Release();
  return out;
}

// The environment options: only the additional browser arguments are set.
class Options final : public ICoreWebView2EnvironmentOptions {
public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_ICoreWebView2EnvironmentOptions) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  // The getters hand out a fresh CoTaskMemAlloc copy that the caller has to free.
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override {
    return copy(L"--standin-client-flag", v);
  }
  // The values are fixed, so each setter refuses instead of pretending to store something.
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return copy(L"en-US", v); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override {
    return copy(L"1.0.4314.35", v);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

private:
  static HRESULT copy(const wchar_t* text, LPWSTR* out) {
    // The extra character is the terminating null: "en-US" is 5 characters, so 6 are copied, 12
    // bytes with the two-byte wchar_t of Windows.
    std::size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    std::memcpy(*out, text, bytes);
    return S_OK;
  }
  ULONG refs_ = 1;
};

// ---- output --------------------------------------------------------------------------------------

std::string utf8(const wchar_t* text) {
  if (!text) return {};
  // With a length of -1 the count includes the terminating null, which pop_back removes again:
  // "ab" gives 3 and ends as a string of size 2.
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();
  return out;
}

std::wstring wide(const std::string& text) {
  // Also counts the terminator, as in utf8(). Because c_str() is read up to its first null, text
  // after an embedded null would be dropped.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  out.pop_back();
  return out;
}

// Builds a JSON string literal from UTF-8 text, for the replies that are put together by hand.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string hex(HRESULT hr) {
  char buf[16];
  // Always eight digits, so that results compare as text: E_NOINTERFACE prints as 0x80004002.
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
  return buf;
}

void result(const char* name, const std::string& value) {
  std::printf("result: %s=%s\n", name, value.c_str());
  // Output to a pipe is buffered in blocks, so without the flush a reader would see the line late,
  // or not at all if the process died.
  std::fflush(stdout);
}

// Takes over a string returned through an [out] parameter and frees it. Null gives an empty
// string, and CoTaskMemFree accepts null.
std::wstring take(LPWSTR text) {
  std::wstring out = text ? text : L"";
  CoTaskMemFree(text);
  return out;
}

// ---- the page ------------------------------------------------------------------------------------

constexpr wchar_t origin[] = L"https://app.test/";
// No script-src is given, so default-src governs scripts and the inline script of the page is
// blocked while /app.js may load. Frames may point at the foreign host, so a refusal there comes
// from on_navigation and not from this policy.
constexpr wchar_t csp[] = L"default-src 'self'; frame-src 'self' https://foreign.test";

// The inline script leaves window.inlineRan behind only if the policy was not applied. The link's
// target lacks "popup-allowed", so the new-window handler marks its request as handled.
constexpr char index_html[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Stand-in client</title>
<script>window.inlineRan = true;</script>
<script src="/app.js"></script>
</head><body><a id="blank" href="https://app.test/blank-target" target="_blank">new window</a></body></html>
)";

// Uses window.bridge as it loads, so bridge_js must already have run in this document.
constexpr char app_js[] = R"(window.appRan = true;
window.received = [];
window.bridge.listen((data, fromWebview) => window.received.push({ data, fromWebview }));
)";

// What the shell's own script does: keep window.chrome.webview for itself and take it away from
// the page.
constexpr wchar_t bridge_js[] = LR"((() => {
  const webview = window.chrome.webview;
  delete window.chrome.webview;
  const listeners = [];
  webview.addEventListener('message', (e) => {
    for (const fn of listeners) fn(e.data, e.source === webview);
  });
  Object.defineProperty(window, 'bridge', { value: Object.freeze({
    post: (value) => webview.postMessage(value),
    listen: (fn) => listeners.push(fn),
    webviewHidden: !('webview' in window.chrome),
  }) });
})();)";

// Searching backwards from position 0 tests the start of the string alone. The slash that ends
// origin is needed: without it, a longer host name beginning with the same letters would match.
bool starts_with(const std::wstring& s, const wchar_t* prefix) { return s.rfind(prefix, 0) == 0; }

// ---- the shell -----------------------------------------------------------------------------------

struct Shell {
  HWND window = nullptr;
  // The thread that main runs on, compared with the one on which the environment handler is
  // called.
  DWORD thread = 0;
  // These three references outlive main's locals because shell is global, so main empties them
  // itself before CoUninitialize.
  Ptr<ICoreWebView2Environment> environment;
  Ptr<ICoreWebView2Controller> controller;
  Ptr<ICoreWebView2> webview;
  // Counts linger timer messages and also varies the bounds that are sent with each.
  int ticks = 0;
} shell;

constexpr UINT_PTR linger_timer = 1;

HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Ptr<ICoreWebView2WebResourceRequest> request;
  args->get_Request(request.put());
  LPWSTR raw = nullptr;
  request->get_Uri(&raw);
  std::wstring uri = take(raw);
  request->get_Method(&raw);
  std::wstring method = take(raw);

  // Stepping back one character keeps the slash: origin has 17 characters, so the path starts at
  // index 16 and reads "/index.html". A URI elsewhere gives an empty path and ends as a 404.
  std::wstring path = starts_with(uri, origin) ? uri.substr(wcslen(origin) - 1) : L"";
  // Cuts off a query or fragment, so "/app.js?v=1" is served as "/app.js". With neither present
  // the search gives npos and the whole path stays.
  path = path.substr(0, path.find_first_of(L"?#"));
  // Staying null is what marks the request as not found further down.
  const char* body = nullptr;
  const wchar_t* type = nullptr;
  if (method == L"GET" && path == L"/index.html") {
    body = index_html;
    type = L"text/html; charset=utf-8";
  } else if (method == L"GET" && path == L"/app.js") {
    body = app_js;
    type = L"text/javascript; charset=utf-8";
  }
  // SHCreateMemStream returns a reference that already belongs to the caller, so it is written
  // through put() and not wrapped with from(), which would add a second one.
  Ptr<IStream> stream;
  std::wstring headers;
  int status = 404;
  const wchar_t* reason = L"Not Found";
  if (body) {
    *stream.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(body), UINT(strlen(body)));
    // Header lines are separated by CRLF, with none after the last; the status and reason are
    // passed on their own.
    headers = std::wstring(L"Content-Type: ") + type + L"\r\nContent-Security-Policy: " + csp +
              L"\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
    status = 200;
    reason = L"OK";
  } else {
    *stream.put() = SHCreateMemStream(nullptr, 0);
  }
  Ptr<ICoreWebView2WebResourceResponse> response;
  HRESULT hr = shell.environment->CreateWebResourceResponse(stream.get(), status, reason,
                                                            headers.c_str(), response.put());
  if (SUCCEEDED(hr)) hr = args->put_Response(response.get());
  return hr;
}

// Commands that the page sends as {"cmd": name}.
void command(const std::string& name) {
  // Runs inside the web message handler. A name that matches no branch does nothing and sends no
  // reply.
  if (name == "unimplemented") {
    // One method the stand-in does not implement, one call from another thread, and one export
    // that it does not implement.
    LPWSTR title = nullptr;
    HRESULT title_hr = shell.webview->get_DocumentTitle(&title);
    CoTaskMemFree(title);
    HRESULT thread_hr = S_OK;
    // The join blocks the UI thread, so the call has to return without needing the message loop.
    // It also makes sure that thread_hr is written before it is read.
    std::thread([&] { thread_hr = shell.controller->put_IsVisible(TRUE); }).join();
    LPWSTR version = nullptr;
    HRESULT export_hr = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
    CoTaskMemFree(version);
    std::string reply = "{\"cmd\":\"unimplemented\",\"title\":" + quoted(hex(title_hr)) +
                        ",\"wrongThread\":" + quoted(hex(thread_hr)) +
                        ",\"export\":" + quoted(hex(export_hr)) + "}";
    shell.webview->PostWebMessageAsJson(wide(reply).c_str());
  } else if (name == "disable") {
    Ptr<ICoreWebView2Settings> settings;
    shell.webview->get_Settings(settings.put());
    settings->put_IsWebMessageEnabled(FALSE);
    // Prints what the call itself returned, which does not tell whether the page received the
    // message.
    result("post-when-disabled", hex(shell.webview->PostWebMessageAsJson(L"{\"late\":true}")));
  } else if (name == "close") {
    // Shell still holds its references, so the objects exist after Close and the next two calls
    // show how a closed controller and webview answer.
    result("close", hex(shell.controller->Close()));
    result("bounds-after-close", hex(shell.controller->put_Bounds(RECT{0, 0, 10, 10})));
    result("navigate-after-close", hex(shell.webview->Navigate(L"https://app.test/index.html")));
    // Posted, not sent, so the window is destroyed from the message loop after this handler has
    // returned.
    PostMessageW(shell.window, WM_CLOSE, 0, 0);
  } else if (name == "linger") {
    // Keeps calling into the stand-in for two seconds, while the test drops the connection.
    SetTimer(shell.window, linger_timer, 100, nullptr);
    // Sent once the timer is set, so a page that receives it knows that the ticking has been
    // arranged.
    shell.webview->PostWebMessageAsJson(L"{\"lingering\":true}");
  }
}

HRESULT on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  args->get_Source(&raw);
  std::wstring source = take(raw);
  // Messages from a document outside the origin are dropped before their content is read.
  if (!starts_with(source, origin)) return S_OK;
  args->get_WebMessageAsJson(&raw);
  std::string json = utf8(take(raw).c_str());
  // Succeeds only for a message that is a plain string. The result is kept, because the echo
  // reports it and gives null as the string on failure.
  HRESULT string_hr = args->TryGetWebMessageAsString(&raw);
  std::wstring as_string = take(raw);

  // A plain text search, not a parse: it needs the compact spelling without spaces that
  // JSON.stringify produces.
  auto cmd = json.find("\"cmd\":\"");
  // Requires an object at the top level, so an array that contains such an object is echoed
  // instead of run.
  if (json.front() == '{' && cmd != std::string::npos) {
    // The searched text is 7 characters long. In {"cmd":"close"} it is found at 1, so the name
    // starts at 8, the closing quote is at 13, and substr(8, 5) gives close.
    auto start = cmd + 7;
    command(json.substr(start, json.find('"', start) - start));
    return S_OK;
  }
  // The message goes in unquoted because it is JSON already; the other values are text and need
  // quoted().
  std::string reply = "{\"echo\":" + json + ",\"string\":" +
                      (SUCCEEDED(string_hr) ? quoted(utf8(as_string.c_str())) : "null") +
                      ",\"stringResult\":" + quoted(hex(string_hr)) +
                      ",\"source\":" + quoted(utf8(source.c_str())) + "}";
  return shell.webview->PostWebMessageAsJson(wide(reply).c_str());
}

// Serves both the main frame and child frames. Whatever does not begin with the origin is
// cancelled, and the handler still returns S_OK because a refusal is not a failure.
HRESULT on_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR raw = nullptr;
  args->get_Uri(&raw);
  const std::wstring uri = take(raw);
  if (!starts_with(uri, origin)) args->put_Cancel(TRUE);
  return S_OK;
}

HRESULT on_controller(HRESULT hr, ICoreWebView2Controller* controller) {
  result("controller", hex(hr));
  if (FAILED(hr)) {
    // Without a controller there is nothing to show, so closing the window ends main's message
    // loop.
    PostMessageW(shell.window, WM_CLOSE, 0, 0);
    return S_OK;
  }
  shell.controller = Ptr<ICoreWebView2Controller>::from(controller);
  shell.controller->get_CoreWebView2(shell.webview.put());

  RECT client;
  GetClientRect(shell.window, &client);
  shell.controller->put_Bounds(client);
  RECT back{};
  // Reads the bounds back to show that they were stored. The window is 640 by 400 including its
  // frame and caption, so the printed size is that of the smaller client area.
  shell.controller->get_Bounds(&back);
  result("bounds", std::to_string(back.right - back.left) + "x" + std::to_string(back.bottom - back.top));
  // An optional interface: where it is absent the colour is skipped. The first member of the
  // colour is alpha, so 255 makes it opaque.
  if (auto c2 = shell.controller.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2))
    c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 6, 5, 11});
  shell.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  // The fixed code stands for any failure, since as() reports only an empty Ptr and not the
  // reason.
  result("no-interface", hex(shell.controller.as<ICoreWebView2_2>(IID_ICoreWebView2_2) ? S_OK : E_NOINTERFACE));

  // The settings are made before Navigate, so that they are in place for the first page.
  Ptr<ICoreWebView2Settings> settings;
  shell.webview->get_Settings(settings.put());
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  settings->put_AreHostObjectsAllowed(FALSE);
  settings->put_IsWebMessageEnabled(TRUE);
  if (auto s3 = settings.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
    s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  // Starts as TRUE, so a getter that wrote nothing would print 1 and not pass for the FALSE set
  // above.
  BOOL devtools = TRUE;
  settings->get_AreDevToolsEnabled(&devtools);
  result("devtools", std::to_string(devtools));

  // Reused by the registrations that stay for the life of the webview; each overwrites the last
  // token, so none of them can be removed singly.
  EventRegistrationToken token;
  shell.webview->add_NavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) { return on_navigation(a); })
          .get(),
      &token);
  shell.webview->add_FrameNavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) { return on_navigation(a); })
          .get(),
      &token);
  shell.webview->add_NewWindowRequested(
      callback<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
            LPWSTR raw = nullptr;
            a->get_Uri(&raw);
            // Marking the request as handled without supplying a window keeps it from opening;
            // otherwise the default behaviour goes ahead.
            if (take(raw).find(L"popup-allowed") == std::wstring::npos) a->put_Handled(TRUE);
            return S_OK;
          })
          .get(),
      &token);
  shell.webview->add_WebMessageReceived(
      callback<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) { return on_message(a); })
          .get(),
      &token);
  // WebResourceRequested is raised only for URIs that match a filter, so without this line serve()
  // would not be asked for the page.
  shell.webview->AddWebResourceRequestedFilter(L"https://app.test/*",
                                              COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  shell.webview->add_WebResourceRequested(
      callback<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* a) { return serve(a); })
          .get(),
      &token);
  // A handler that is removed again never runs.
  EventRegistrationToken removed;
  shell.webview->add_WebMessageReceived(
      callback<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) {
            result("removed-handler-ran", "1");
            return S_OK;
          })
          .get(),
      &removed);
  // Removal goes by token, which is why this registration has its own; using the shared one would
  // take away a different handler.
  shell.webview->remove_WebMessageReceived(removed);

  // Comes before Navigate because app_js needs the bridge as soon as it loads.
  shell.webview->AddScriptToExecuteOnDocumentCreated(
      bridge_js, callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                     IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                     [](HRESULT hr, LPCWSTR id) {
                       result("script", hex(hr) + " " + utf8(id));
                       return S_OK;
                     })
                     .get());
  // Last, since the page depends on the handlers, filter and script registered above.
  result("navigate", hex(shell.webview->Navigate(L"https://app.test/index.html")));
  return S_OK;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wp, LPARAM lp) {
  switch (message) {
    case WM_TIMER:
      if (wp == linger_timer && shell.webview) {
        // Calls that go out over the relay: after the connection is gone they must neither hang
        // nor crash.
        shell.webview->PostWebMessageAsJson(L"{\"tick\":true}");
        // The width runs from 321 to 340, so each tick sends bounds that differ from the previous
        // ones.
        shell.controller->put_Bounds(RECT{0, 0, 320 + ++shell.ticks, 200});
        // Twenty ticks of 100 ms make about two seconds. The equality holds for one tick, so timer
        // messages that arrive before the window is gone do not report again.
        if (shell.ticks == 20) {
          result("survived", "1");
          PostMessageW(window, WM_CLOSE, 0, 0);
        }
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  // WM_CLOSE ends up here; the default handling destroys the window, which brings WM_DESTROY and
  // with it the end of the loop.
  return DefWindowProcW(window, message, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "page";
  // WebView2 needs a single-threaded apartment whose thread runs a message loop.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
  shell.thread = GetCurrentThreadId();

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"WrenStandinClient";
  RegisterClassExW(&wc);
  shell.window = CreateWindowExW(0, wc.lpszClassName, L"Stand-in client", WS_OVERLAPPEDWINDOW,
                                 CW_USEDEFAULT, CW_USEDEFAULT, 640, 400, nullptr, nullptr,
                                 wc.hInstance, nullptr);
  if (!shell.window) {
    result("window", hex(HRESULT_FROM_WIN32(GetLastError())));
    return 2;
  }

  // The handler captures these by reference, so it may only run while main is active. in_call
  // becomes false right after the create call, which lets the handler tell whether it ran inside
  // it.
  bool in_call = true;
  bool handler_ran = false;
  auto created = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [&](HRESULT hr, ICoreWebView2Environment* env) {
        handler_ran = true;
        result("environment", hex(hr));
        result("environment-async", in_call ? "0" : "1");
        result("environment-thread", GetCurrentThreadId() == shell.thread ? "ui" : "other");
        if (FAILED(hr)) {
          PostMessageW(shell.window, WM_CLOSE, 0, 0);
          return S_OK;
        }
        // The pointer is only lent for the call, so a reference is added to keep the environment.
        shell.environment = Ptr<ICoreWebView2Environment>::from(env);
        LPWSTR version = nullptr;
        env->get_BrowserVersionString(&version);
        result("browser-version", utf8(take(version).c_str()));
        // The second asynchronous step: on_controller carries on from here, and a failure to start
        // is returned to the caller of this handler.
        return env->CreateCoreWebView2Controller(
            shell.window,
            callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, on_controller)
                .get());
      });
  auto* options = new Options();
  HRESULT hr = CreateCoreWebView2EnvironmentWithOptions(
      nullptr, L"C:\\users\\Public\\WrenStandin\\EBWebView", options, created.get());
  // Drops the reference from new; whoever wants the options after the create call must have taken
  // its own.
  options->Release();
  in_call = false;
  result("create", hex(hr));
  // This path also exits with 0, so a failure shows in the printed results and not in the exit
  // status.
  if (mode == "no-runtime" || FAILED(hr)) {
    // Whatever the stand-in would post must have arrived by now.
    MSG msg;
    DWORD until = GetTickCount() + 500;
    while (GetTickCount() < until) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      // Pauses between rounds, so that half a second of waiting does not keep a processor busy.
      Sleep(20);
    }
    result("handler-ran", handler_ran ? "1" : "0");
    DestroyWindow(shell.window);
    CoUninitialize();
    return 0;
  }

  ShowWindow(shell.window, SW_SHOW);
  MSG msg;
  // Ends on 0 for WM_QUIT and on -1 for an error, which a plain truth test would take for a
  // message.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Does nothing if creation failed; after the close command this is a second Close on the same
  // controller.
  if (shell.controller) shell.controller->Close();
  // COM objects have to be released while COM is still initialized, so the references go before
  // CoUninitialize.
  shell.webview = {};
  shell.controller = {};
  shell.environment = {};
  created = {};
  CoUninitialize();
  // Printed after the teardown, so the line shows that releasing everything neither hung nor
  // crashed.
  result("exit", "0");
  return 0;
}
