/*
 * Carries newline-delimited JSON between this process and the harness over one TCP socket, and
 * delivers it on the UI thread. A reader thread splits the stream into lines and queues them in a
 * shared inbox; a message sent to a hidden window then wakes the UI thread, which drains the
 * queue. Replies go to the handler stored under their id, events go to a view's sink, and the
 * sink's answer is sent straight back. The pending and sink tables have no lock and are used from
 * the UI thread, while sending has its own mutex.
 */
#include "session.hpp"

#include <ws2tcpip.h>

#include <charconv>
#include <cstring>
#include <utility>
#include <variant>

namespace standin {

namespace {
constexpr UINT wm_inbox = WM_APP + 0x57;
constexpr wchar_t window_class[] = L"WrenWebView2StandinRelay";
}  // namespace

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* utf16) {
  if (!utf16 || !*utf16) return {};
  // A length of -1 makes the count include the terminator, so "abc" gives 4 and the last character
  // is dropped below.
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16, -1, nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating null
  return out;
}

// The copy comes from the COM task allocator, so the caller owns it and frees it with
// CoTaskMemFree.
HRESULT out_string(const std::wstring& value, LPWSTR* out) {
  if (!out) return E_POINTER;
  std::size_t bytes = (value.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  std::memcpy(*out, value.c_str(), bytes);
  return S_OK;
}

void log(const std::string& line) {
  // Straight to the handle: this module has its own C runtime, whose buffers nobody would flush
  // when the shell ends the process.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  // A process without a standard error handle loses the line silently.
  if (!err || err == INVALID_HANDLE_VALUE) return;
  std::string text = "webview2-standin: " + line + "\n";
  DWORD written;
  WriteFile(err, text.data(), DWORD(text.size()), &written, nullptr);
}

// What the reader thread hands to the UI thread: harness messages, the end of the connection
// (`lost`), and work posted locally.
struct Session::Inbox {
  struct Lost {};
  using Item = std::variant<Json, Lost, std::function<void()>>;
  std::mutex mutex;
  std::deque<Item> items;
  // Guarded by the mutex; null once the session is gone, after which items are queued without
  // waking anyone.
  HWND window = nullptr;

  void push(Item item) {
    HWND target;
    {
      std::lock_guard lock(mutex);
      items.push_back(std::move(item));
      target = window;
    }
    // Posted after the item is queued, so the drain it triggers finds the item there.
    if (target) PostMessageW(target, wm_inbox, 0, 0);
  }
};

HRESULT Session::open(const std::string& address, std::shared_ptr<Session>& out) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return E_INVALIDARG;
  std::string host = address.substr(0, colon);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
  // The whole tail must be a number from 1 to 65535: "80x" stops the parse at the x and is
  // refused, as is 65536.
  if (ec != std::errc{} || end != address.data() + address.size() || port == 0 || port > 65535)
    return E_INVALIDARG;

  // From here an early return destroys the session, and the destructor undoes just the steps whose
  // members were already set.
  std::shared_ptr<Session> s(new Session());
  WSADATA wsa;
  if (int rc = WSAStartup(MAKEWORD(2, 2), &wsa)) return HRESULT_FROM_WIN32(rc);
  s->wsa_ = true;

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return E_INVALIDARG;
  s->socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s->socket_ == INVALID_SOCKET) return HRESULT_FROM_WIN32(WSAGetLastError());
  if (connect(s->socket_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    HRESULT hr = HRESULT_FROM_WIN32(WSAGetLastError());
    log("cannot connect to the harness at " + address);
    return hr;
  }
  // Every exchange is a short line answered at once: no coalescing delay.
  BOOL on = TRUE;
  setsockopt(s->socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);

  static std::once_flag registered;
  // The class and window belong to the module holding this code, not to the host executable; the
  // lookup leaves the module's reference count alone.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&Session::window_proc), &self);
  std::call_once(registered, [&] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Session::window_proc;
    wc.hInstance = self;
    wc.lpszClassName = window_class;
    RegisterClassExW(&wc);
  });
  s->window_ = CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, self, nullptr);
  if (!s->window_) return HRESULT_FROM_WIN32(GetLastError());
  SetWindowLongPtrW(s->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s.get()));
  s->ui_thread_ = GetCurrentThreadId();
  s->inbox_ = std::make_shared<Inbox>();
  s->inbox_->window = s->window_;
  s->connected_ = true;

  // Captures the socket and the inbox but not the session, so the thread neither keeps the session
  // alive nor touches its members.
  s->reader_ = std::thread([socket = s->socket_, inbox = s->inbox_] {
    std::string buffer;
    char chunk[16384];
    for (;;) {
      int n = recv(socket, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, std::size_t(n));
      std::size_t start = 0;
      // One recv may hold several lines or part of one: with "A\nB\nC", A and B are queued and C
      // stays in the buffer until its newline arrives.
      for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(buffer.data() + start, nl - start);
        if (auto message = Json::parse(line)) {
          inbox->push(std::move(*message));
        } else {
          log("unreadable line from the harness: " + std::string(line.substr(0, 200)));
        }
      }
      buffer.erase(0, start);
    }
    // Queued behind the messages already received, so those are handled before the loss is.
    inbox->push(Inbox::Lost{});
  });
  out = std::move(s);
  return S_OK;
}

Session::~Session() {
  connected_ = false;
  if (socket_ != INVALID_SOCKET) {
    // Ends the reader's recv (and tells the harness this session is over).
    shutdown(socket_, SD_BOTH);
    if (reader_.joinable()) {
      // A thread that joins itself would deadlock.
      if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
      else reader_.join();
    }
    closesocket(socket_);
  }
  if (inbox_) {
    std::lock_guard lock(inbox_->mutex);
    inbox_->window = nullptr;
  }
  if (window_) {
    // Cleared first so that messages arriving during destruction find no session. DestroyWindow
    // works only on the thread that created the window.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (wsa_) WSACleanup();
}

// Windows refuses to unregister a class that still has windows, so sessions must be destroyed
// first.
void Session::unload(HINSTANCE module) { UnregisterClassW(window_class, module); }

LRESULT CALLBACK Session::window_proc(HWND window, UINT message, WPARAM wp, LPARAM lp) {
  if (message == wm_inbox) {
    if (auto* s = reinterpret_cast<Session*>(GetWindowLongPtrW(window, GWLP_USERDATA))) s->drain();
    return 0;
  }
  return DefWindowProcW(window, message, wp, lp);
}

void Session::drain() {
  // The shell may release its last reference from inside one of its handlers.
  auto self = shared_from_this();
  // Empties the whole queue on one wake-up; later wake-ups may find nothing. The lock is released
  // before each item runs, so handlers can post more work, which this same loop picks up.
  for (;;) {
    Inbox::Item item;
    {
      std::lock_guard lock(inbox_->mutex);
      if (inbox_->items.empty()) return;
      item = std::move(inbox_->items.front());
      inbox_->items.pop_front();
    }
    if (auto* message = std::get_if<Json>(&item)) handle(*message);
    else if (std::holds_alternative<Inbox::Lost>(item)) lost();
    else std::get<std::function<void()>>(item)();
  }
}

void Session::handle(const Json& message) {
  const std::string& type = message.str("t");
  std::uint64_t id = message.id("id");
  if (type == "reply") {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    ReplyHandler handler = std::move(it->second);
    // Removed before the call, because the handler may start another request and change the table.
    pending_.erase(it);
    handler(&message);
  } else if (type == "event") {
    std::shared_ptr<EventSink> sink;
    if (auto it = sinks_.find(message.id("view")); it != sinks_.end()) sink = it->second.lock();
    std::string reply = sink ? sink->on_event(message) : Writer().boolean("gone", true).text();
    // The sink's members followed by the reply's own.
    reply.pop_back();
    // The sink must return a complete JSON object. For id 7, {"a":1} becomes
    // {"a":1,"t":"reply","id":7}, while {} is cut to one character and gets no comma.
    reply += reply.size() > 1 ? "," : "";
    reply += "\"t\":\"reply\",\"id\":" + std::to_string(id) + "}";
    send(reply);
  } else {
    log("unknown message from the harness: " + type);
  }
}

void Session::lost() {
  if (connected_.exchange(false)) log("the harness closed the connection; nothing more is delivered");
  // Handlers run from a detached copy, so they can touch the table safely; null tells them no
  // reply will come.
  auto pending = std::exchange(pending_, {});
  for (auto& [id, handler] : pending) handler(nullptr);
}

void Session::send(const std::string& message) {
  // Keeps lines from different threads from interleaving, since one line may take several socket
  // calls.
  std::lock_guard lock(send_mutex_);
  if (!connected_) return;
  std::string line = message + "\n";
  for (std::size_t done = 0; done < line.size();) {
    int n = ::send(socket_, line.data() + done, int(line.size() - done), 0);
    if (n <= 0) {
      connected_ = false;
      log("cannot send to the harness (error " + std::to_string(WSAGetLastError()) +
          "); nothing more is delivered");
      return;
    }
    done += std::size_t(n);
  }
}

// The handler runs later from the inbox, never inside this call, even when the connection is
// already down.
void Session::request(Writer message, ReplyHandler handler) {
  std::uint64_t id = next_id();
  if (!connected_) {
    post([handler = std::move(handler)] { handler(nullptr); });
    return;
  }
  pending_[id] = std::move(handler);
  // The id travels as a double, which is exact up to 2^53.
  send(message.num("id", double(id)).text());
}

void Session::post(std::function<void()> fn) { inbox_->push(std::move(fn)); }

void Session::not_implemented(const char* method) {
  log(std::string("not implemented: ") + method);
  send(Writer().str("t", "notImplemented").str("name", method).text());
}

// Can report from a foreign thread because it only logs and sends, and sending is serialised.
void Session::wrong_thread(const char* method) {
  log(std::string("called from a thread other than the UI thread: ") + method);
  send(Writer().str("t", "wrongThread").str("name", method).text());
}

}  // namespace standin
