// One connection to the test harness, owned by the environment that opened it and by the views
// created from that environment.
//
// Every call from the shell happens on the thread that created the environment (the UI thread).
// A reader thread takes the harness's lines off the socket and hands them to that thread through a
// hidden message-only window; they are handled by the window procedure, so handlers of the shell
// run only from its message loop, never inside one of its own calls into us.
#pragma once

#include "json.hpp"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace standin {

std::wstring widen(std::string_view utf8);
std::string narrow(const wchar_t* utf16);  // null gives ""
// A copy for an [out] LPWSTR that the caller frees with CoTaskMemFree.
HRESULT out_string(const std::wstring& value, LPWSTR* out);

// One line on standard error, prefixed so that it stands out among the shell's own lines.
void log(const std::string& line);

class Session;

// What a harness event is delivered to: one controller's state (see view.hpp).
class EventSink {
public:
  virtual ~EventSink() = default;
  // Handles the event and returns the reply's members (without "t" and "id").
  virtual std::string on_event(const Json& event) = 0;
};

class Session : public std::enable_shared_from_this<Session> {
public:
  // Called with the harness's reply, or with a null value when the connection is gone.
  using ReplyHandler = std::function<void(const Json* reply)>;

  // Connects to "127.0.0.1:PORT" and creates the hidden window on the calling thread.
  static HRESULT open(const std::string& address, std::shared_ptr<Session>& out);
  ~Session();

  // Sends one message. Safe from any thread; does nothing once the connection is gone.
  void send(const std::string& message);
  // Sends a request and calls `handler` on the UI thread with the reply.
  void request(Writer message, ReplyHandler handler);
  // Runs `fn` later on the UI thread, from its message loop.
  void post(std::function<void()> fn);

  bool on_ui_thread() const { return GetCurrentThreadId() == ui_thread_; }
  bool connected() const { return connected_; }
  std::uint64_t next_id() { return ++last_id_; }

  void attach(std::uint64_t view, std::weak_ptr<EventSink> sink) { sinks_[view] = std::move(sink); }
  void detach(std::uint64_t view) { sinks_.erase(view); }

  // Unregisters the hidden windows' class when the module is unloaded (its window procedure
  // goes with it).
  static void unload(HINSTANCE module);

  // Writes the method's name to standard error and reports it to the harness.
  void not_implemented(const char* method);
  // A call from a thread other than the UI thread: reported like the above.
  void wrong_thread(const char* method);

private:
  struct Inbox;
  Session() = default;
  static LRESULT CALLBACK window_proc(HWND, UINT, WPARAM, LPARAM);
  void drain();
  void handle(const Json& message);
  void lost();

  SOCKET socket_ = INVALID_SOCKET;
  HWND window_ = nullptr;
  DWORD ui_thread_ = 0;
  std::atomic<bool> connected_ = false;
  std::shared_ptr<Inbox> inbox_;
  std::thread reader_;
  std::mutex send_mutex_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, ReplyHandler> pending_;
  std::map<std::uint64_t, std::weak_ptr<EventSink>> sinks_;
  bool wsa_ = false;
};

}  // namespace standin
