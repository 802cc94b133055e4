// The loader's entry points. The stand-in runs no browser of its own: when WREN_WEBVIEW_STANDIN
// names the test harness ("127.0.0.1:PORT"), environments are relayed to it; when it is unset or
// empty the loader behaves as with no WebView2 runtime installed.
#include "objects.hpp"

#include <charconv>
#include <optional>
#include <vector>

using namespace standin;

namespace {

// The value of an environment variable, or nullopt when it is not set at all.
std::optional<std::wstring> environment_variable(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

std::optional<std::string> utf8_or_null(const wchar_t* text) {
  if (!text) return std::nullopt;
  return narrow(text);
}

std::string harness_address() {
  return narrow(environment_variable(L"WREN_WEBVIEW_STANDIN").value_or(L"").c_str());
}

// What the shell passed as options, as a JSON object (or null).
std::string describe(ICoreWebView2EnvironmentOptions* options) {
  if (!options) return "null";
  auto text = [](HRESULT hr, LPWSTR value) -> std::optional<std::string> {
    std::optional<std::string> out;
    if (SUCCEEDED(hr) && value) out = narrow(value);
    CoTaskMemFree(value);
    return out;
  };
  LPWSTR value = nullptr;
  Writer w;
  HRESULT hr = options->get_AdditionalBrowserArguments(&value);
  w.str_or_null("additionalBrowserArguments", text(hr, value));
  value = nullptr;
  hr = options->get_Language(&value);
  w.str_or_null("language", text(hr, value));
  value = nullptr;
  hr = options->get_TargetCompatibleBrowserVersion(&value);
  w.str_or_null("targetCompatibleBrowserVersion", text(hr, value));
  BOOL sso = FALSE;
  if (SUCCEEDED(options->get_AllowSingleSignOnUsingOSPrimaryAccount(&sso)))
    w.boolean("allowSingleSignOnUsingOSPrimaryAccount", sso != FALSE);
  return w.text();
}

// An entry point the stand-in does not implement: one line on standard error, and one short
// connection that reports the name to the harness when there is one.
HRESULT unimplemented_export(const char* name) {
  log(std::string("not implemented: ") + name);
  std::string address = harness_address();
  auto colon = address.rfind(':');
  unsigned port = 0;
  if (colon == std::string::npos ||
      std::from_chars(address.data() + colon + 1, address.data() + address.size(), port).ec != std::errc{})
    return E_NOTIMPL;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return E_NOTIMPL;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s != INVALID_SOCKET && connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::string line = Writer().str("t", "notImplemented").str("name", name).text() + "\n";
    send(s, line.data(), int(line.size()), 0);
    shutdown(s, SD_SEND);
  }
  if (s != INVALID_SOCKET) closesocket(s);
  WSACleanup();
  return E_NOTIMPL;
}

// "major.minor.build.patch", optionally followed by a space and a channel name.
bool parse_version(const wchar_t* text, std::vector<unsigned long>& parts) {
  if (!text) return false;
  std::string s = narrow(text);
  s = s.substr(0, s.find(' '));
  const char* p = s.data();
  const char* end = s.data() + s.size();
  while (p < end) {
    unsigned long part;
    auto [next, ec] = std::from_chars(p, end, part);
    if (ec != std::errc{}) return false;
    parts.push_back(part);
    if (next == end) break;
    if (*next != '.') return false;
    p = next + 1;
    if (p == end) return false;
  }
  return parts.size() == 4;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  // Unloaded by FreeLibrary (not at process exit): a later load registers the class anew.
  if (reason == DLL_PROCESS_DETACH && !reserved) Session::unload(module);
  return TRUE;
}

HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  std::string address = harness_address();
  if (address.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);  // no runtime installed

  // The environment and everything made from it belong to this thread, which must be a
  // single-threaded apartment.
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  HRESULT hr = CoGetApartmentType(&type, &qualifier);
  if (hr == CO_E_NOTINITIALIZED) {
    log("CreateCoreWebView2EnvironmentWithOptions: COM is not initialised on this thread");
    return hr;
  }
  if (SUCCEEDED(hr) && type != APTTYPE_STA && type != APTTYPE_MAINSTA) {
    log("CreateCoreWebView2EnvironmentWithOptions: this thread is not a single-threaded apartment");
    return RPC_E_CHANGED_MODE;
  }

  std::shared_ptr<Session> session;
  if (hr = Session::open(address, session); FAILED(hr)) return hr;
  std::string hello = describe(options);
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
  auto env_folder = environment_variable(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
  session->request(
      Writer()
          .str("t", "hello")
          .num("pid", GetCurrentProcessId())
          .str_or_null("browserExecutableFolder", utf8_or_null(browserExecutableFolder))
          .str_or_null("userDataFolder", utf8_or_null(userDataFolder))
          .str_or_null("envBrowserExecutableFolder",
                       env_folder ? std::optional(narrow(env_folder->c_str())) : std::nullopt)
          .raw("options", hello),
      // Until the harness answers, the session is kept alive by this handler, which it holds.
      [session, done](const Json* reply) {
        if (!reply || !(*reply)["ok"].boolean()) {
          done->Invoke(reply ? E_FAIL : E_ABORT, nullptr);
          return;
        }
        auto env = make_environment(session, reply->str("browserVersion"), reply->str("userAgent"));
        done->Invoke(S_OK, env.get());
      });
  return S_OK;
}

HRESULT STDAPICALLTYPE CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

// -1, 0 or 1 as version1 is older than, the same as or newer than version2.
HRESULT STDAPICALLTYPE CompareBrowserVersions(PCWSTR version1, PCWSTR version2, int* result) {
  if (!result) return E_POINTER;
  std::vector<unsigned long> a, b;
  if (!parse_version(version1, a) || !parse_version(version2, b)) return E_INVALIDARG;
  *result = a < b ? -1 : a > b ? 1 : 0;
  return S_OK;
}

HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* versionInfo) {
  if (versionInfo) *versionInfo = nullptr;
  return unimplemented_export("GetAvailableCoreWebView2BrowserVersionString");
}

HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionStringWithOptions(
    PCWSTR, ICoreWebView2EnvironmentOptions*, LPWSTR* versionInfo) {
  if (versionInfo) *versionInfo = nullptr;
  return unimplemented_export("GetAvailableCoreWebView2BrowserVersionStringWithOptions");
}

// The SDK header does not declare these two, so their parameters are not known here. They take
// none: on x64 the caller owns the argument registers and stack, so that is safe for any call.
HRESULT STDAPICALLTYPE CreateOrJoinCoreWebView2ClusterEnvironment() {
  return unimplemented_export("CreateOrJoinCoreWebView2ClusterEnvironment");
}

HRESULT STDAPICALLTYPE GetCoreWebView2ClusterEnvironmentOptions() {
  return unimplemented_export("GetCoreWebView2ClusterEnvironmentOptions");
}

}  // extern "C"
