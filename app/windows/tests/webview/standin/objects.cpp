// The environment, the controller, the web view, its settings and the event arguments.
//
// The state of one controller lives in a View, shared by the controller, the web view and the
// settings objects, and registered with the session to receive the harness's events. Closing the
// controller (or releasing it) closes the view: its handlers are released, the harness closes the
// page, and every later call gives HRESULT_FROM_WIN32(ERROR_INVALID_STATE).
#include "objects.hpp"

#include <algorithm>
#include <cwctype>
#include <map>
#include <optional>

namespace standin {

namespace {

// What guard returns for a closed view. The methods of the controller, web view and settings pass
// it on unchanged.
const HRESULT invalid_state = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Answered only by this stand-in's responses, so that a handler's response can be told apart from
// another implementation of the interface (the module is built without RTTI).
constexpr IID iid_standin_response = {0x6b1f0c52, 0x4d8e, 0x4f0a, {0x9a, 0x33, 0x1c, 0x5e, 0x7b, 0x20, 0x91, 0xd4}};

// ---- event arguments -----------------------------------------------------------------------------

class NavigationStartingArgs final : public Unknown<ICoreWebView2NavigationStartingEventArgs> {
public:
  // View::on_event makes one of these for each navigation, hands the same object to every handler
  // in turn and reads cancelled() when they have all returned.
  NavigationStartingArgs(std::shared_ptr<Session> s, std::wstring uri, bool user, bool redirected,
                         UINT64 navigation)
      : Unknown(std::move(s)), uri_(std::move(uri)), user_(user), redirected_(redirected),
        navigation_(navigation) {}
  bool cancelled() const { return cancel_; }

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return out_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return put(v, user_); }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override { return put(v, redirected_); }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override { return put(v, cancel_); }
  // Only records the wish; the navigation is decided by the reply that on_event builds later. As
  // the handlers share this object, a later handler can take back what an earlier one set.
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { cancel_ = v; return S_OK; }
  // The id came as a JSON number and so passed through a double, which is exact up to 2^53.
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override {
    if (!v) return E_POINTER;
    *v = navigation_;
    return S_OK;
  }
  STANDIN_NOTIMPL(ICoreWebView2NavigationStartingEventArgs, get_RequestHeaders, ICoreWebView2HttpRequestHeaders**)

private:
  // Shared by the three BOOL getters, so that a null out pointer gives E_POINTER in each of them.
  static HRESULT put(BOOL* out, bool v) {
    if (!out) return E_POINTER;
    *out = v;
    return S_OK;
  }
  bool accepts(REFIID iid) const override { return is(iid, {&IID_ICoreWebView2NavigationStartingEventArgs}); }
  std::wstring uri_;
  bool user_, redirected_, cancel_ = false;
  UINT64 navigation_;
};

class NewWindowArgs final : public Unknown<ICoreWebView2NewWindowRequestedEventArgs> {
public:
  // Works like the navigation arguments: handlers set the flag, and on_event reports its final
  // value to the harness as "handled".
  NewWindowArgs(std::shared_ptr<Session> s, std::wstring uri, bool user)
      : Unknown(std::move(s)), uri_(std::move(uri)), user_(user) {}
  bool handled() const { return handled_; }

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return out_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override { handled_ = v; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = user_;
    return S_OK;
  }
  STANDIN_NOTIMPL(ICoreWebView2NewWindowRequestedEventArgs, put_NewWindow, ICoreWebView2*)
  STANDIN_NOTIMPL(ICoreWebView2NewWindowRequestedEventArgs, get_NewWindow, ICoreWebView2**)
  STANDIN_NOTIMPL(ICoreWebView2NewWindowRequestedEventArgs, GetDeferral, ICoreWebView2Deferral**)
  STANDIN_NOTIMPL(ICoreWebView2NewWindowRequestedEventArgs, get_WindowFeatures, ICoreWebView2WindowFeatures**)

private:
  bool accepts(REFIID iid) const override { return is(iid, {&IID_ICoreWebView2NewWindowRequestedEventArgs}); }
  std::wstring uri_;
  bool user_, handled_ = false;
};

class WebMessageArgs final : public Unknown<ICoreWebView2WebMessageReceivedEventArgs> {
public:
  // The message stays JSON text as the harness sent it. It is widened, or parsed, each time a
  // handler asks for it.
  WebMessageArgs(std::shared_ptr<Session> s, std::string source, std::string json)
      : Unknown(std::move(s)), source_(widen(source)), json_(std::move(json)) {}

  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return out_string(source_, v); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override {
    return out_string(widen(json_), v);
  }
  // The posted value itself when the page posted a string; anything else is not a string.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
    // The out pointer is cleared before the message is examined, so a caller that gets
    // E_INVALIDARG holds null and not an undefined pointer.
    if (!v) return E_POINTER;
    *v = nullptr;
    // The JSON text "hi", with its quotes, gives the string hi without them. The texts 5 and
    // {"a":1} are valid JSON but no strings, and give E_INVALIDARG.
    auto value = Json::parse(json_);
    if (!value || !value->is_string()) return E_INVALIDARG;
    return out_string(widen(value->string()), v);
  }

private:
  bool accepts(REFIID iid) const override { return is(iid, {&IID_ICoreWebView2WebMessageReceivedEventArgs}); }
  std::wstring source_;
  std::string json_;
};

// The response that CreateWebResourceResponse makes and a WebResourceRequested handler sets.
class Response final : public Unknown<ICoreWebView2WebResourceResponse> {
public:
  // content_ takes its own reference to the stream, so the caller may release the stream after
  // creating the response. A null stream stands for an empty body.
  Response(std::shared_ptr<Session> s, IStream* content, int status, std::wstring reason,
           std::wstring headers)
      : Unknown(std::move(s)), content_(content), status_(status), reason_(std::move(reason)),
        headers_(std::move(headers)) {}

  // The reply to the harness: status, reason, the headers text and the body read from the stream
  // (from its current position to its end).
  std::string reply() {
    // Reading moves the stream's position, so a second call on the same response starts where the
    // first one stopped.
    std::string body;
    if (content_) {
      char chunk[65536];
      for (;;) {
        // Set to 0 for each round so that a Read that fails without reporting a count adds nothing
        // to the body.
        ULONG n = 0;
        HRESULT hr = content_->Read(chunk, sizeof chunk, &n);
        // Append before looking at the result: a Read that reaches the end may return S_FALSE
        // together with the last bytes, and testing first would lose them.
        body.append(chunk, n);
        // A stream may mark its end either with S_FALSE or with S_OK and no bytes, so both stop
        // the loop. An error stops it too, and the body is then what was read up to there.
        if (FAILED(hr) || hr == S_FALSE || n == 0) break;
      }
    }
    // The body may hold any bytes, while the strings of a message must be UTF-8 text, hence
    // base64. The result is a JSON object that on_event embeds with raw.
    return Writer()
        .num("status", status_)
        .str("reason", narrow(reason_.c_str()))
        .str("headers", narrow(headers_.c_str()))
        .str("body", base64(body))
        .text();
  }

  HRESULT STDMETHODCALLTYPE get_Content(IStream** v) override { return content_.copy_to(v); }
  // Assigning the raw pointer takes a new reference and releases the old stream. Null leaves the
  // response without a body.
  HRESULT STDMETHODCALLTYPE put_Content(IStream* v) override { content_ = v; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* v) override {
    if (!v) return E_POINTER;
    *v = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int v) override { status_ = v; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* v) override { return out_string(reason_, v); }
  // Null becomes an empty phrase, because a std::wstring cannot be built from a null pointer.
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR v) override {
    reason_ = v ? v : L"";
    return S_OK;
  }
  STANDIN_NOTIMPL(ICoreWebView2WebResourceResponse, get_Headers, ICoreWebView2HttpResponseHeaders**)

private:
  // The second id is the private one that ResourceArgs::put_Response asks for. Taking it out of
  // this list would make every response be refused there.
  bool accepts(REFIID iid) const override { return is(iid, {&IID_ICoreWebView2WebResourceResponse, &iid_standin_response}); }
  Ref<IStream> content_;
  int status_;
  std::wstring reason_, headers_;
};

// A read-only description of one request. The handler reaches it through
// ResourceArgs::get_Request, and it may outlive the event if the handler keeps a reference.
class Request final : public Unknown<ICoreWebView2WebResourceRequest> {
public:
  Request(std::shared_ptr<Session> s, std::wstring uri, std::wstring method)
      : Unknown(std::move(s)), uri_(std::move(uri)), method_(std::move(method)) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return out_string(uri_, v); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* v) override { return out_string(method_, v); }
  // The harness does not relay request bodies: there is none to give.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** v) override {
    if (!v) return E_POINTER;
    *v = nullptr;
    return S_OK;
  }
  STANDIN_NOTIMPL(ICoreWebView2WebResourceRequest, put_Uri, LPCWSTR)
  STANDIN_NOTIMPL(ICoreWebView2WebResourceRequest, put_Method, LPCWSTR)
  STANDIN_NOTIMPL(ICoreWebView2WebResourceRequest, put_Content, IStream*)
  STANDIN_NOTIMPL(ICoreWebView2WebResourceRequest, get_Headers, ICoreWebView2HttpRequestHeaders**)

private:
  bool accepts(REFIID iid) const override { return is(iid, {&IID_ICoreWebView2WebResourceRequest}); }
  std::wstring uri_, method_;
};

// Carries one request to the handlers and their response back. Both are read by on_event after the
// last handler has returned; when several handlers set a response, the last one counts.
class ResourceArgs final : public Unknown<ICoreWebView2WebResourceRequestedEventArgs> {
public:
  ResourceArgs(std::shared_ptr<Session> s, Ref<Request> request,
               COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : Unknown(std::move(s)), request_(std::move(request)), context_(context) {}
  // A borrowed pointer, kept valid by owned_. It must not be used after these arguments are
  // released.
  Response* response() const { return response_; }

  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** v) override {
    // The temporary Ref converts the pointer to the interface type; copy_to adds the caller's
    // reference and also checks v for null.
    return Ref<ICoreWebView2WebResourceRequest>(request_.get()).copy_to(v);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** v) override {
    return Ref<ICoreWebView2WebResourceResponse>(response_).copy_to(v);
  }
  // Only responses made by this stand-in's CreateWebResourceResponse can be relayed.
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* v) override {
    // Null withdraws a response set earlier, and on_event then replies with null for this request.
    if (!v) {
      response_ = nullptr;
      return S_OK;
    }
    void* ours = nullptr;
    // Asking for the private id shows whether the object is one of our Response objects. Another
    // implementation does not know the id and is refused, since reply() could not be called on it.
    if (FAILED(v->QueryInterface(iid_standin_response, &ours))) return E_INVALIDARG;
    // QueryInterface stored an ICoreWebView2WebResourceResponse pointer in the void pointer, so it
    // has to be cast back to exactly that type before going down to Response.
    auto* response = static_cast<ICoreWebView2WebResourceResponse*>(ours);
    // QueryInterface has already added a reference, and adopt takes it over; building a Ref from
    // the pointer would add a second one that nobody releases. The assignment also releases the
    // response set before.
    owned_ = Ref<ICoreWebView2WebResourceResponse>::adopt(response);
    // A static cast is enough here because the private id has already established the type.
    response_ = static_cast<Response*>(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* v) override {
    if (!v) return E_POINTER;
    *v = context_;
    return S_OK;
  }
  STANDIN_NOTIMPL(ICoreWebView2WebResourceRequestedEventArgs, GetDeferral, ICoreWebView2Deferral**)

private:
  bool accepts(REFIID iid) const override { return is(iid, {&IID_ICoreWebView2WebResourceRequestedEventArgs}); }
  Ref<Request> request_;
  // owned_ holds the reference and response_ is the same object seen as its concrete class, which
  // gives on_event access to reply().
  Ref<ICoreWebView2WebResourceResponse> owned_;
  Response* response_ = nullptr;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

// ---- the view ------------------------------------------------------------------------------------

class View final : public EventSink, public std::enable_shared_from_this<View> {
public:
  // The view is not yet usable after construction: webview is still null and the session does not
  // know the view until CreateCoreWebView2Controller has its answer and attaches it.
  View(std::shared_ptr<Session> session, std::uint64_t id, HWND parent, std::string user_agent)
      : session(std::move(session)), id(id), parent(parent), default_user_agent(std::move(user_agent)) {}

  // The checks in front of every implemented method: the UI thread, and a view not yet closed.
  HRESULT guard(const char* method) const {
    // The thread is checked before closed is read, because the fields of the view have no lock and
    // belong to the UI thread alone.
    if (!session->on_ui_thread()) {
      session->wrong_thread(method);
      return RPC_E_WRONG_THREAD;
    }
    return closed ? invalid_state : S_OK;
  }

  // The common start of everything sent about this view. For id 3, message("close").text() gives
  // {"t":"close","view":3}; callers add further members before calling text().
  Writer message(std::string_view type) const {
    return Writer().str("t", type).num("view", double(id));
  }

  // The map holds only settings that were put at least once. Names must be spelled as in the
  // STANDIN_BOOL_SETTING list, since a misspelt one would silently read as true.
  bool flag(const std::string& name) const {
    auto it = flags.find(name);
    return it == flags.end() || it->second;  // every boolean setting defaults to true
  }

  // Reached from Controller::Close and from the controller's destructor, often both in turn, so
  // the second call must do nothing.
  void close() {
    if (closed) return;
    // Set before anything is released. Releasing a handler can run the application's code, which
    // may call back into this view; it then gets the invalid state error, and a nested close
    // returns at once.
    closed = true;
    // Handlers can hold references to the web view or the controller, which in turn hold this
    // view. Emptying the lists breaks such cycles.
    navigation_starting.clear();
    frame_navigation_starting.clear();
    resource_requested.clear();
    new_window.clear();
    web_message.clear();
    session->send(message("close").text());
    session->detach(id);
    // The web view holds this view through its view_, and this view holds the web view. Without
    // this line neither of the two would ever be freed.
    webview = nullptr;  // the last reference the view holds to its own objects
  }

  std::string on_event(const Json& event) override;

  std::shared_ptr<Session> session;
  std::uint64_t id;
  HWND parent;
  // Goes from false to true once and never back. It is set by close, or directly when the harness
  // could not open a page.
  bool closed = false;
  RECT bounds{};
  BOOL visible = TRUE;
  COREWEBVIEW2_COLOR background{255, 255, 255, 255};
  // The state that all Settings objects of this view share, keyed by the setting's name without
  // its get_ or put_ prefix.
  std::map<std::string, bool> flags;
  // Empty until put_UserAgent is called; until then get_UserAgent answers with default_user_agent.
  std::optional<std::wstring> user_agent;
  std::string default_user_agent;
  // Kept to tell whether a filter being removed was ever added. Which requests match is not
  // decided from this list.
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters;
  // One counter for all the handler lists below, so a token is unique within the view. The first
  // one is 1, and a token given to the wrong remove method finds nothing.
  std::int64_t tokens = 0;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting, frame_navigation_starting;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_requested;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> web_message;
  Ref<ICoreWebView2> webview;  // the sender of every event
};

// Makes the arguments object for one event, runs the handlers in order and turns what they left in
// it into the JSON reply. The handlers run inside this call, so the reply waits for them.
std::string View::on_event(const Json& event) {
  const std::string& kind = event.str("kind");
  // A closed view has no handlers left and no sender, so the event is answered without calling
  // anyone.
  if (closed) return Writer().boolean("gone", true).text();
  // A handler may close the controller and so drop the view's own reference to the sender.
  Ref<ICoreWebView2> sender = webview;
  if (kind == "navigationStarting") {
    // One kind of event serves both the main page and its frames; this flag selects which of the
    // two handler lists runs.
    bool frame = event["frame"].boolean();
    // New objects start with one reference, which adopt takes over. A handler that wants to keep
    // the arguments adds its own, so releasing ours on return does not pull them away.
    Ref args = Ref<NavigationStartingArgs>::adopt(new NavigationStartingArgs(
        session, widen(event.str("uri")), event["userInitiated"].boolean(),
        event["redirected"].boolean(), UINT64(event["navigationId"].number())));
    (frame ? frame_navigation_starting : navigation_starting).invoke(sender.get(), args.get());
    return Writer().boolean("cancel", args->cancelled()).text();
  }
  if (kind == "request") {
    Ref request = Ref<Request>::adopt(
        new Request(session, widen(event.str("uri")), widen(event.str("method"))));
    Ref args = Ref<ResourceArgs>::adopt(new ResourceArgs(
        session, request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT(event["context"].number())));
    // The handler list is copied before the calls, so when one handler closes the view the others
    // still run for this event.
    resource_requested.invoke(sender.get(), args.get());
    Response* response = args->response();
    // reply() returns finished JSON, so it goes in with raw; str would quote it as a string. null
    // tells the harness that no handler set a response.
    return Writer().raw("response", response ? response->reply() : "null").text();
  }
  if (kind == "newWindow") {
    Ref args = Ref<NewWindowArgs>::adopt(
        new NewWindowArgs(session, widen(event.str("uri")), event["userInitiated"].boolean()));
    new_window.invoke(sender.get(), args.get());
    return Writer().boolean("handled", args->handled()).text();
  }
  if (kind == "webMessage") {
    // The setting is checked when the message arrives, so switching it off also stops messages for
    // handlers that were added earlier.
    if (!flag("IsWebMessageEnabled")) return Writer().boolean("delivered", false).text();
    Ref args = Ref<WebMessageArgs>::adopt(
        new WebMessageArgs(session, event.str("source"), event.str("json")));
    web_message.invoke(sender.get(), args.get());
    // Says that the setting let the message through. It is true even when no handler is
    // registered.
    return Writer().boolean("delivered", true).text();
  }
  // An unknown kind is still answered, with the empty object {}.
  log("unknown event from the harness: " + kind);
  return Writer().text();
}

// Every method of the view's objects starts with this.
#define STANDIN_GUARD(name)                               \
  if (HRESULT hr_ = view_->guard(name); FAILED(hr_)) return hr_

// ---- settings ------------------------------------------------------------------------------------

class Settings final : public Unknown<ICoreWebView2Settings3> {
public:
  // Base classes are initialised before members, so view->session is read while the parameter is
  // still set; the move into view_ comes after it.
  explicit Settings(std::shared_ptr<View> view) : Unknown(view->session), view_(std::move(view)) {}

// Defines the getter and setter of one setting. The interface name serves only to build the method
// name for guard, while the setting's name is the key in View::flags and the name sent to the
// harness.
#define STANDIN_BOOL_SETTING(iface, name)                                               \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* v) override { return get(#iface "::get_" #name, #name, v); } \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override { return put(#iface "::put_" #name, #name, v); }
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, IsScriptEnabled)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, IsWebMessageEnabled)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, AreDefaultScriptDialogsEnabled)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, IsStatusBarEnabled)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, AreDevToolsEnabled)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, AreDefaultContextMenusEnabled)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, AreHostObjectsAllowed)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, IsZoomControlEnabled)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, IsBuiltInErrorPageEnabled)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings3, AreBrowserAcceleratorKeysEnabled)
#undef STANDIN_BOOL_SETTING

  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* v) override {
    STANDIN_GUARD("ICoreWebView2Settings2::get_UserAgent");
    // An empty string that was put counts as a value and is returned as such; only a user agent
    // that was never put falls back to the default.
    return out_string(view_->user_agent.value_or(widen(view_->default_user_agent)), v);
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR v) override {
    STANDIN_GUARD("ICoreWebView2Settings2::put_UserAgent");
    if (!v) return E_INVALIDARG;
    // Stored before the message is sent, so get_UserAgent answers from the view and never asks the
    // harness.
    view_->user_agent = v;
    session_->send(view_->message("setting").str("name", "UserAgent").str("value", narrow(v)).text());
    return S_OK;
  }

private:
  HRESULT get(const char* method, const char* name, BOOL* v) {
    // The guard comes before the check of v, so a closed view reports its invalid state even for a
    // null pointer.
    STANDIN_GUARD(method);
    if (!v) return E_POINTER;
    *v = view_->flag(name);
    return S_OK;
  }
  HRESULT put(const char* method, const char* name, BOOL v) {
    STANDIN_GUARD(method);
    // A BOOL is an int and may hold any value; the comparison makes 1, 2 and -1 all count as true.
    view_->flags[name] = v != FALSE;
    session_->send(view_->message("setting").str("name", name).boolean("value", v != FALSE).text());
    return S_OK;
  }
  // Settings3 derives from Settings2, which derives from Settings, so the one pointer that
  // QueryInterface returns is right for all three ids.
  bool accepts(REFIID iid) const override { return is(iid, {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3}); }
  std::shared_ptr<View> view_;
};

// ---- the web view --------------------------------------------------------------------------------

class WebView final : public Unknown<ICoreWebView2> {
public:
  explicit WebView(std::shared_ptr<View> view) : Unknown(view->session), view_(std::move(view)) {}

  // Each call makes a new object whose single reference goes to the caller. All of them show the
  // same values, because the values live in the view, but their pointers differ.
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** v) override {
    STANDIN_GUARD("ICoreWebView2::get_Settings");
    if (!v) return E_POINTER;
    *v = new Settings(view_);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    STANDIN_GUARD("ICoreWebView2::Navigate");
    // An absolute URI: a scheme of letters, digits, '+', '-' or '.', then ':'.
    std::wstring_view u = uri ? uri : L"";
    auto colon = u.find(L':');
    // A null uri was replaced by an empty string, which has no colon, so it is refused here and
    // narrow below never gets a null pointer.
    if (colon == 0 || colon == std::wstring_view::npos ||
        !std::all_of(u.begin(), u.begin() + colon, [](wchar_t c) {
          return iswalnum(c) || c == L'+' || c == L'-' || c == L'.';
        }))
      return E_INVALIDARG;
    // S_OK means that the address was accepted and passed on, not that the page has loaded. The
    // application hears about the navigation through its NavigationStarting handlers.
    session_->send(view_->message("navigate").str("uri", narrow(uri)).text());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    STANDIN_GUARD("ICoreWebView2::AddScriptToExecuteOnDocumentCreated");
    if (!script) return E_INVALIDARG;
    // The reply comes after this method has returned, so the callback needs its own reference to
    // the handler. The handler may be null, in which case the outcome is dropped.
    Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
    session_->request(view_->message("addScript").str("script", narrow(script)),
                      [done](const Json* reply) {
                        if (!done) return;
                        // There are three outcomes: a script id gives S_OK, a reply without one
                        // gives E_FAIL, and no reply at all gives E_ABORT. The widened id is a
                        // temporary that lives until Invoke returns, so a handler that needs it
                        // later must copy it.
                        if (reply && reply->str("scriptId").size())
                          done->Invoke(S_OK, widen(reply->str("scriptId")).c_str());
                        else
                          done->Invoke(reply ? E_FAIL : E_ABORT, nullptr);
                      });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
    STANDIN_GUARD("ICoreWebView2::RemoveScriptToExecuteOnDocumentCreated");
    if (!id) return E_INVALIDARG;
    // The id is the one the completion handler of AddScriptToExecuteOnDocumentCreated received. No
    // reply is awaited, so an id that matches no script is not reported to the caller.
    session_->send(view_->message("removeScript").str("scriptId", narrow(id)).text());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    STANDIN_GUARD("ICoreWebView2::AddWebResourceRequestedFilter");
    // ALL and OTHER are the first and last values of the enumeration as used here, so anything
    // outside them is no known context.
    if (context < COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL ||
        context > COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER)
      return E_INVALIDARG;
    std::wstring filter = uri ? uri : L"";  // null matches nothing, as an empty filter does
    // Duplicates are kept: a filter that was added twice has to be removed twice before it is gone
    // from the list.
    view_->filters.emplace_back(filter, context);
    session_->send(view_->message("addFilter").str("uri", narrow(filter.c_str()))
                       .num("context", context).text());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    STANDIN_GUARD("ICoreWebView2::RemoveWebResourceRequestedFilter");
    std::wstring filter = uri ? uri : L"";
    auto& filters = view_->filters;
    auto it = std::find(filters.begin(), filters.end(), std::pair(filter, context));
    if (it == filters.end()) return E_INVALIDARG;  // a filter that was never added
    // Removes the first match only, in step with the single removeFilter message that follows.
    filters.erase(it);
    session_->send(view_->message("removeFilter").str("uri", narrow(filter.c_str()))
                       .num("context", context).text());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    STANDIN_GUARD("ICoreWebView2::PostWebMessageAsJson");
    std::string text = narrow(json);
    // The parse only checks that the text is valid JSON; its result is dropped and the text goes
    // out as it was given.
    if (!json || !Json::parse(text)) return E_INVALIDARG;
    // Comes after the argument checks, so bad JSON gives E_INVALIDARG even while messages are
    // switched off.
    if (!view_->flag("IsWebMessageEnabled")) return E_ACCESSDENIED;
    // Sent with str and not raw, so the JSON travels as a string inside the message: {"a":1} is
    // sent as "{\"a\":1}".
    session_->send(view_->message("postMessage").str("json", text).text());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR value) override {
    STANDIN_GUARD("ICoreWebView2::PostWebMessageAsString");
    if (!value) return E_INVALIDARG;
    if (!view_->flag("IsWebMessageEnabled")) return E_ACCESSDENIED;
    std::string json;
    // Turns the plain value into a JSON string, so hi becomes "hi" with quotes. Both post methods
    // can then send the same kind of message.
    quote(json, narrow(value));
    session_->send(view_->message("postMessage").str("json", json).text());
    return S_OK;
  }

// Defines the add and remove methods of one event over one of the view's lists. Neither tells the
// harness anything, and removing an unknown token gives S_OK and changes nothing.
#define STANDIN_EVENT(name, handler_type, list)                                          \
  HRESULT STDMETHODCALLTYPE add_##name(handler_type* h, EventRegistrationToken* t) override { \
    STANDIN_GUARD("ICoreWebView2::add_" #name);                                          \
    return view_->list.add(h, t, view_->tokens);                                         \
  }                                                                                      \
  HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken t) override {          \
    STANDIN_GUARD("ICoreWebView2::remove_" #name);                                       \
    return view_->list.remove(t);                                                        \
  }
  // The first two events share a handler type but not a list, so a handler meant for both pages
  // and frames has to be added to each.
  STANDIN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_starting)
  STANDIN_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler, frame_navigation_starting)
  STANDIN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, resource_requested)
  STANDIN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window)
  STANDIN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, web_message)
#undef STANDIN_EVENT

  STANDIN_NOTIMPL(ICoreWebView2, get_Source, LPWSTR*)
  STANDIN_NOTIMPL(ICoreWebView2, NavigateToString, LPCWSTR)
  STANDIN_NOTIMPL(ICoreWebView2, add_ContentLoading, ICoreWebView2ContentLoadingEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2, remove_ContentLoading, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2, add_SourceChanged, ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2, remove_SourceChanged, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2, add_HistoryChanged, ICoreWebView2HistoryChangedEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2, remove_HistoryChanged, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2, add_NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2, remove_NavigationCompleted, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2, add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2, remove_FrameNavigationCompleted, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2, add_ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2, remove_ScriptDialogOpening, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2, add_PermissionRequested, ICoreWebView2PermissionRequestedEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2, remove_PermissionRequested, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2, add_ProcessFailed, ICoreWebView2ProcessFailedEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2, remove_ProcessFailed, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2, ExecuteScript, LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*)
  STANDIN_NOTIMPL(ICoreWebView2, CapturePreview, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*, ICoreWebView2CapturePreviewCompletedHandler*)
  STANDIN_NOTIMPL(ICoreWebView2, Reload)
  STANDIN_NOTIMPL(ICoreWebView2, CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)
  STANDIN_NOTIMPL(ICoreWebView2, get_BrowserProcessId, UINT32*)
  STANDIN_NOTIMPL(ICoreWebView2, get_CanGoBack, BOOL*)
  STANDIN_NOTIMPL(ICoreWebView2, get_CanGoForward, BOOL*)
  STANDIN_NOTIMPL(ICoreWebView2, GoBack)
  STANDIN_NOTIMPL(ICoreWebView2, GoForward)
  STANDIN_NOTIMPL(ICoreWebView2, GetDevToolsProtocolEventReceiver, LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**)
  STANDIN_NOTIMPL(ICoreWebView2, Stop)
  STANDIN_NOTIMPL(ICoreWebView2, get_DocumentTitle, LPWSTR*)
  STANDIN_NOTIMPL(ICoreWebView2, add_DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2, remove_DocumentTitleChanged, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2, AddHostObjectToScript, LPCWSTR, VARIANT*)
  STANDIN_NOTIMPL(ICoreWebView2, RemoveHostObjectFromScript, LPCWSTR)
  STANDIN_NOTIMPL(ICoreWebView2, OpenDevToolsWindow)
  STANDIN_NOTIMPL(ICoreWebView2, get_ContainsFullScreenElement, BOOL*)
  STANDIN_NOTIMPL(ICoreWebView2, add_ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2, remove_ContainsFullScreenElementChanged, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2, add_WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2, remove_WindowCloseRequested, EventRegistrationToken)

private:
  // Only the base interface is answered. A query for a later one, such as ICoreWebView2_2, gets
  // E_NOINTERFACE.
  bool accepts(REFIID iid) const override { return is(iid, {&IID_ICoreWebView2}); }
  // Keeps the view's state alive after the controller is gone, so that a late call finds closed
  // set and returns an error.
  std::shared_ptr<View> view_;
};

// ---- the controller ------------------------------------------------------------------------------

class Controller final : public Unknown<ICoreWebView2Controller2> {
public:
  // The controller's lifetime decides that of the page. It holds the view, but the view does not
  // point back to it, so the application's last Release really destroys it.
  explicit Controller(std::shared_ptr<View> view) : Unknown(view->session), view_(std::move(view)) {}
  // Releasing the controller closes the web view, as Close does.
  ~Controller() override { view_->close(); }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    STANDIN_GUARD("ICoreWebView2Controller::get_IsVisible");
    if (!v) return E_POINTER;
    *v = view_->visible;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    STANDIN_GUARD("ICoreWebView2Controller::put_IsVisible");
    // The view keeps its own copy of visibility, bounds and background, and the getters answer
    // from it without a round trip to the harness.
    view_->visible = v != FALSE;
    session_->send(view_->message("visible").boolean("value", v != FALSE).text());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* v) override {
    STANDIN_GUARD("ICoreWebView2Controller::get_Bounds");
    if (!v) return E_POINTER;
    *v = view_->bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT v) override {
    STANDIN_GUARD("ICoreWebView2Controller::put_Bounds");
    view_->bounds = v;
    // The four edges are sent as given, not as a size: left 10 and right 110 mean a width of 100.
    // Empty or reversed rectangles are not refused.
    session_->send(view_->message("bounds")
                       .num("left", v.left).num("top", v.top)
                       .num("right", v.right).num("bottom", v.bottom).text());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* v) override {
    STANDIN_GUARD("ICoreWebView2Controller::get_ParentWindow");
    if (!v) return E_POINTER;
    *v = view_->parent;
    return S_OK;
  }
  // The page is not a child window here: there is nothing to move along with the parent.
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    // There is nothing to do, but the guard still reports a call from the wrong thread or after
    // closing.
    STANDIN_GUARD("ICoreWebView2Controller::NotifyParentWindowPositionChanged");
    return S_OK;
  }
  // The harness brings the page to the front, which gives it the keyboard focus.
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    STANDIN_GUARD("ICoreWebView2Controller::MoveFocus");
    if (reason < COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC ||
        reason > COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS)
      return E_INVALIDARG;
    session_->send(view_->message("moveFocus").num("reason", reason).text());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    // A second Close therefore returns the invalid state error, whereas the destructor calls
    // View::close directly and that simply returns when the view is closed already.
    STANDIN_GUARD("ICoreWebView2Controller::Close");
    view_->close();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override {
    STANDIN_GUARD("ICoreWebView2Controller::get_CoreWebView2");
    // webview was set before the controller was made and is cleared only by close, so behind the
    // guard it is not null. The caller gets a reference of its own.
    return view_->webview.copy_to(v);
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* v) override {
    STANDIN_GUARD("ICoreWebView2Controller2::get_DefaultBackgroundColor");
    if (!v) return E_POINTER;
    *v = view_->background;
    return S_OK;
  }
  // Only opaque and fully transparent colours are supported.
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR v) override {
    STANDIN_GUARD("ICoreWebView2Controller2::put_DefaultBackgroundColor");
    // An alpha of 128, for example, is refused, and the colour set before stays in force.
    if (v.A != 0 && v.A != 255) return E_INVALIDARG;
    view_->background = v;
    session_->send(view_->message("background").num("a", v.A).num("r", v.R).num("g", v.G)
                       .num("b", v.B).text());
    return S_OK;
  }

  STANDIN_NOTIMPL(ICoreWebView2Controller, get_ZoomFactor, double*)
  STANDIN_NOTIMPL(ICoreWebView2Controller, put_ZoomFactor, double)
  STANDIN_NOTIMPL(ICoreWebView2Controller, add_ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2Controller, remove_ZoomFactorChanged, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2Controller, SetBoundsAndZoomFactor, RECT, double)
  STANDIN_NOTIMPL(ICoreWebView2Controller, add_MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2Controller, remove_MoveFocusRequested, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2Controller, add_GotFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2Controller, remove_GotFocus, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2Controller, add_LostFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2Controller, remove_LostFocus, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2Controller, add_AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*)
  STANDIN_NOTIMPL(ICoreWebView2Controller, remove_AcceleratorKeyPressed, EventRegistrationToken)
  STANDIN_NOTIMPL(ICoreWebView2Controller, put_ParentWindow, HWND)

private:
  // Both interfaces are one chain of inheritance, so the same pointer serves either id.
  bool accepts(REFIID iid) const override { return is(iid, {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2}); }
  std::shared_ptr<View> view_;
};

// ---- the environment -----------------------------------------------------------------------------

class Environment final : public Unknown<ICoreWebView2Environment> {
public:
  // Both strings come from the harness's answer to the hello message. The user agent is handed to
  // each new view as its default.
  Environment(std::shared_ptr<Session> s, std::string version, std::string user_agent)
      : Unknown(std::move(s)), version_(std::move(version)), user_agent_(std::move(user_agent)) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (HRESULT hr = guard("ICoreWebView2Environment::CreateCoreWebView2Controller"); FAILED(hr))
      return hr;
    if (!handler) return E_POINTER;
    // Refuses null as well as the handle of a window that has been destroyed, before anything is
    // sent to the harness.
    if (!IsWindow(parent)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    // The view is made before the answer is known because its id has to be in the request. Until
    // then only the callback below holds it.
    auto view = std::make_shared<View>(session_, session_->next_id(), parent, user_agent_);
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
    // The handle is sent as a number. Windows uses only 32 significant bits of a window handle, so
    // the double holds it exactly.
    session_->request(
        view->message("createController").num("hwnd", double(reinterpret_cast<std::uintptr_t>(parent))),
        [view, done](const Json* reply) {
          // No reply gives E_ABORT and a refusal gives E_FAIL. In both cases the handler is called
          // exactly once, with a null controller.
          if (!reply || !(*reply)["ok"].boolean()) {
            if (reply) log("the harness could not open a page: " + reply->str("error"));
            // Set directly and not through close(): the view was never attached and has no web
            // view, so there is nothing to detach and no page for the harness to close.
            view->closed = true;
            done->Invoke(reply ? E_FAIL : E_ABORT, nullptr);
            return;
          }
          // This starts the cycle between view and web view that View::close ends later. It comes
          // before attach so that no event can find the view without a sender.
          view->webview = Ref<ICoreWebView2>::adopt(new WebView(view));
          view->session->attach(view->id, view);
          // The local Ref owns the only reference. A handler that wants to keep the controller
          // must add its own during Invoke; otherwise the controller is destroyed at the end of
          // this callback, and that closes the view again.
          auto controller = Ref<ICoreWebView2Controller>::adopt(new Controller(view));
          done->Invoke(S_OK, controller.get());
        });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    // Nothing is sent to the harness here. The response matters only once a handler passes it to
    // put_Response, and its body is not read before that event is answered.
    if (HRESULT hr = guard("ICoreWebView2Environment::CreateWebResourceResponse"); FAILED(hr))
      return hr;
    // Checked before the object is made, as there would be no one to take its first reference.
    // Null texts below become empty strings.
    if (!out) return E_POINTER;
    *out = new Response(session_, content, status, reason ? reason : L"", headers ? headers : L"");
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override {
    if (HRESULT hr = guard("ICoreWebView2Environment::get_BrowserVersionString"); FAILED(hr))
      return hr;
    return out_string(widen(version_), v);
  }

  // No update ever arrives here: the handlers are kept until removed, and never called.
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler* h, EventRegistrationToken* t) override {
    if (HRESULT hr = guard("ICoreWebView2Environment::add_NewBrowserVersionAvailable"); FAILED(hr))
      return hr;
    // The environment counts its tokens separately from the views, so the same number may be in
    // use in both.
    return new_version_.add(h, t, tokens_);
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken t) override {
    if (HRESULT hr = guard("ICoreWebView2Environment::remove_NewBrowserVersionAvailable"); FAILED(hr))
      return hr;
    return new_version_.remove(t);
  }

private:
  // The same thread check as in View::guard. An environment has no closed state, so the right
  // thread is all it asks for.
  HRESULT guard(const char* method) const {
    if (session_->on_ui_thread()) return S_OK;
    session_->wrong_thread(method);
    return RPC_E_WRONG_THREAD;
  }
  bool accepts(REFIID iid) const override { return is(iid, {&IID_ICoreWebView2Environment}); }
  std::string version_, user_agent_;
  Handlers<ICoreWebView2NewBrowserVersionAvailableEventHandler> new_version_;
  std::int64_t tokens_ = 0;
};

}  // namespace

// The classes above sit in an unnamed namespace, so this is how the loader gets an environment.
// The returned Ref holds the only reference, and the application must add its own while its
// completion handler runs.
Ref<ICoreWebView2Environment> make_environment(std::shared_ptr<Session> session,
                                               std::string browser_version, std::string user_agent) {
  return Ref<ICoreWebView2Environment>::adopt(
      new Environment(std::move(session), std::move(browser_version), std::move(user_agent)));
}

}  // namespace standin
