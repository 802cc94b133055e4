// The content-server client on libcurl.
//
// Each thread that calls `get` owns one easy handle for its whole life. The handle is reset before
// and after every request, which clears the options but keeps its connection cache, so sequential
// requests from one thread reuse one connection. No state is shared between threads, so no locks.
#include "wrenpatch/patcher.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/thread_exit.hpp"
#include "wrenpatch/http_proxy.hpp"
#include "store_layout.hpp"

namespace wrenpatch {
namespace {

constexpr long kMaxRedirects = 10;
constexpr std::size_t kHeaderLimit = 64 * 1024;
// libcurl's own limit for one header line (CURL_MAX_HTTP_HEADER).
constexpr std::size_t kLibcurlHeaderLine = 100 * 1024;
constexpr long kBufferSize = 128 * 1024;
constexpr long kMaxConnects = 10;
constexpr long kMaxIdleSeconds = 15;
constexpr long kExpectContinueMs = 1000;
constexpr std::size_t kSpareBehindBody = 64;

using SteadyClock = std::chrono::steady_clock;  // the readings of Clock::steady_now

// The calling thread's easy handle, made on first use and cleaned up when the thread ends.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  // The calling thread's own, destroyed when the thread ends.
  static ThreadHandle& of_this_thread() {
    thread_local ThreadHandle* handle = nullptr;
    if (handle == nullptr) {
      handle = new ThreadHandle;
      platform::at_thread_exit([](void* p) { delete static_cast<ThreadHandle*>(p); }, handle);
    }
    return *handle;
  }
  CURL* get() {
    if (curl_ == nullptr) curl_ = curl_easy_init();
    return curl_;
  }
  // Replaces the handle (and drops its connections).
  CURL* renew() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    curl_ = curl_easy_init();
    return curl_;
  }

 private:
  CURL* curl_ = nullptr;
};

// Everything the callbacks of one `get` see; lives on the caller's stack for the transfer.
struct Transfer {
  CURL* curl = nullptr;
  // The Patcher's clock: the stall and low-speed rules measure time with it.
  const Clock* clock = nullptr;
  std::uint64_t body_limit = 0;
  std::chrono::milliseconds stall_timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // The low-speed rule: at least `low_speed_bytes` must arrive in each `low_speed_window`.
  std::uint64_t low_speed_rate = 0;  // bytes per second, for the message
  std::uint64_t low_speed_bytes = 0;
  std::chrono::milliseconds low_speed_window{0};
  std::string body;
  bool body_reserved = false;
  // Bytes of the response header being read (status line, fields and the closing blank line).
  std::size_t header_bytes = 0;
  // The header size at which the limit was passed, or 0.
  std::size_t header_too_big = 0;
  // The blank line that ends the current response's header has arrived.
  bool header_complete = false;
  // The next header line is the status line of a new response: at the start, after a request
  // went out, and after the blank line that ends a header.
  bool header_start = true;
  // Some byte of the current request's final answer's body has arrived.
  bool body_started = false;
  bool body_too_big = false;
  bool stalled = false;
  bool too_slow = false;
  // A request has been handed to a connection at least once.
  bool request_sent = false;
  // Some response byte has arrived.
  bool response_started = false;
  // The stall and low-speed rules apply: a request is out on an established connection.
  // Connecting (and a proxy tunnel) has its own bound, the connect time-out.
  bool watching = false;
  SteadyClock::time_point last_activity{};
  curl_off_t last_received = 0;
  // The current low-speed window: when it began and the bytes (header and raw body) seen since.
  SteadyClock::time_point window_start{};
  std::uint64_t window_bytes = 0;
  std::string content_encoding;
  char error[CURL_ERROR_SIZE] = {};
  // Range mode: the body goes to `sink` piece by piece instead of into `body`, and only an answer
  // of status 206 whose Content-Range starts at `range_first` and ends at `range_last` is taken.
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::uint64_t range_first = 0;
  std::uint64_t range_last = 0;
  std::uint64_t sunk = 0;
  bool range_matches = false;
  bool range_refused = false;
  bool sink_stopped = false;
  bool from_checked = false;
  // Resume mode (`get_from`): the body goes to `from_sink` with each piece's place in the object.
  // With `resume_from` > 0 a range from there to the end was asked for; an answer of status 206
  // must start there (Content-Range), and one of status 200 is the whole object from its start.
  const std::function<bool(std::uint64_t, std::string_view)>* from_sink = nullptr;
  std::uint64_t resume_from = 0;
  std::uint64_t body_at = 0;  // where in the object the next body byte belongs
  std::string content_range;  // the current response's Content-Range value, or ""
  long status = 0;
  // Set by the caller from another thread to abandon the transfer; the Patcher's stop request
  // does the same.
  const std::atomic<bool>* cancel = nullptr;
  const std::stop_token* stop = nullptr;
  bool cancelled = false;
};

bool starts_with_nocase(std::string_view text, std::string_view prefix);

// Whether the address's scheme is https (in any case).
bool is_https(std::string_view url) { return starts_with_nocase(url, "https:"); }

// `allowed_redirect_protocols` as the null-terminated text libcurl takes.
const char* redirect_protocols(std::string_view base_url, std::string_view url) {
  return is_https(base_url) || is_https(url) ? "https" : "http,https";
}

// "bytes FIRST-LAST/..." equal to the range asked for.
bool content_range_is(std::string_view value, std::uint64_t first, std::uint64_t last) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return false;
  value.remove_prefix(kUnit.size());
  const std::string expected = std::to_string(first) + "-" + std::to_string(last) + "/";
  return value.starts_with(expected);
}

// "bytes FIRST-..." with FIRST equal to `first`.
bool content_range_starts_at(std::string_view value, std::uint64_t first) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return false;
  value.remove_prefix(kUnit.size());
  return value.starts_with(std::to_string(first) + "-");
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  t->response_started = true;
  t->last_activity = t->clock->steady_now();
  t->window_bytes += len;
  // Every response (a redirect, an interim 1xx, a proxy's CONNECT answer) starts a new header,
  // and with it a new count. Only the first line of a header can start one: a field line that
  // happens to begin with "HTTP/" counts against the header it is in.
  if (t->header_start) {
    t->header_start = false;
    t->header_bytes = 0;
    t->header_complete = false;
    t->content_encoding.clear();
    t->content_range.clear();
  }
  if (line == "\r\n" || line == "\n") {
    t->header_complete = true;
    t->header_start = true;
  }
  t->header_bytes += len;
  if (t->header_bytes > kHeaderLimit) {
    t->header_too_big = t->header_bytes;
    return 0;
  }
  constexpr std::string_view kEncoding = "content-encoding:";
  if (starts_with_nocase(line, kEncoding)) {
    t->content_encoding = trim(line.substr(kEncoding.size()));
  }
  constexpr std::string_view kRange = "content-range:";
  if (t->sink != nullptr && starts_with_nocase(line, kRange)) {
    t->range_matches =
        content_range_is(trim(line.substr(kRange.size())), t->range_first, t->range_last);
  }
  if (t->from_sink != nullptr && starts_with_nocase(line, kRange)) {
    t->content_range = trim(line.substr(kRange.size()));
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  t->last_activity = t->clock->steady_now();
  t->body_started = true;
  if (t->from_sink != nullptr) {
    if (!t->from_checked) {
      t->from_checked = true;
      long status = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
      if (status == 206 && t->resume_from > 0 && t->content_encoding.empty() &&
          content_range_starts_at(t->content_range, t->resume_from)) {
        t->body_at = t->resume_from;
      } else if (status == 200 && (t->resume_from == 0 || t->content_encoding.empty())) {
        // The whole object: a server that ignores ranges answers so.
        t->body_at = 0;
      } else {
        t->range_refused = true;
        return 0;
      }
    }
    if (len > t->body_limit || t->body_at > t->body_limit - len) {
      t->body_too_big = true;
      return 0;
    }
    const std::uint64_t at = t->body_at;
    t->body_at += len;
    if (!(*t->from_sink)(at, std::string_view(data, len))) {
      t->sink_stopped = true;
      return 0;
    }
    return len;
  }
  if (t->sink != nullptr) {
    if (t->sunk == 0) {
      long status = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
      // A server that ignores the range would send the whole object: stop at once.
      if (status != 206 || !t->range_matches || !t->content_encoding.empty()) {
        t->range_refused = true;
        return 0;
      }
    }
    if (len > t->body_limit - t->sunk) {
      t->body_too_big = true;
      return 0;
    }
    t->sunk += len;
    if (!(*t->sink)(std::string_view(data, len))) {
      t->sink_stopped = true;
      return 0;
    }
    return len;
  }
  if (!t->body_reserved) {
    t->body_reserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      // A little room behind the body lets a reader that looks past the end use it in place.
      t->body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                          static_cast<std::uint64_t>(length), t->body_limit)) +
                      kSpareBehindBody);
    }
  }
  if (len > t->body_limit - t->body.size()) {
    t->body_too_big = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int on_sockopt(void* user, curl_socket_t, curlsocktype purpose) {
  // A new connection is about to be made: connecting is never timed.
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->watching = false;
  return CURL_SOCKOPT_OK;
}

int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->request_sent = true;
  t->watching = true;
  t->header_start = true;
  t->header_complete = false;
  t->body_started = false;
  t->last_activity = t->clock->steady_now();
  t->window_start = t->last_activity;
  t->window_bytes = 0;
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this often while data moves and about once a second while nothing does, which is
// what bounds the time a cancel or stop request takes to end a transfer.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if ((t->cancel != nullptr && t->cancel->load(std::memory_order_relaxed)) ||
      (t->stop != nullptr && t->stop->stop_requested())) {
    t->cancelled = true;
    return 1;
  }
  const auto now = t->clock->steady_now();
  // Raw bytes count as activity too, before any decoded byte reaches the body. The counter starts
  // again with each request of a redirect chain.
  if (received != t->last_received) {
    const curl_off_t added = received > t->last_received ? received - t->last_received : received;
    t->window_bytes += static_cast<std::uint64_t>(added);
    t->last_received = received;
    t->last_activity = now;
  }
  if (!t->watching) return 0;
  if (t->stall_timeout.count() > 0 && now - t->last_activity > t->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  if (t->low_speed_window.count() > 0 && now - t->window_start >= t->low_speed_window) {
    if (t->window_bytes < t->low_speed_bytes) {
      t->too_slow = true;
      return 1;
    }
    t->window_start = now;
    t->window_bytes = 0;
  }
  return 0;
}

bool gzip_decoding() {
  static const bool supported = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_LIBZ) != 0;
  return supported;
}

const std::string& user_agent() {
  static const std::string agent =
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  return agent;
}

// Seconds as few digits show them: "30", "1.5".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

std::string reason(CURLcode code, const Transfer& t) {
  std::string_view text = trim(t.error);
  return std::string(text.empty() ? std::string_view(curl_easy_strerror(code)) : text);
}

// The proxy answered the CONNECT request with something other than success.
bool refused_tunnel(long connect_code, bool via_proxy) {
  return via_proxy && connect_code != 0 && (connect_code < 200 || connect_code >= 300);
}

// Through a proxy, a connection that was made but broke down before our request went out failed
// while the proxy set up the tunnel (HTTP CONNECT or a SOCKS handshake).
bool broken_tunnel(CURLcode code, const Transfer& t, bool via_proxy) {
  if (!via_proxy || t.request_sent) return false;
  switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

Error classify(CURLcode code, const Transfer& t, long redirects, long connect_code,
               bool via_proxy) {
  if (t.header_too_big != 0) {
    return Error("response header is too big: " + std::to_string(t.header_too_big) + " > " +
                 std::to_string(kHeaderLimit));
  }
  if (code == CURLE_OUT_OF_MEMORY && t.request_sent && !t.header_complete) {
    // libcurl refuses a single header line of kLibcurlHeaderLine bytes or more before it reaches
    // the header callback; the header was at least the lines before it plus that much.
    return Error(
        "response header is too big: " + std::to_string(t.header_bytes + kLibcurlHeaderLine) +
        " > " + std::to_string(kHeaderLimit));
  }
  if (t.body_too_big) {
    return Error("the response body is larger than request limit: " + std::to_string(t.body_limit));
  }
  if (t.stalled) return Error("body data reading stalled");
  if (t.too_slow) {
    return Error("body data arriving too slowly: under " + std::to_string(t.low_speed_rate) +
                 " bytes per second for " +
                 seconds_text(std::chrono::duration<double>(t.low_speed_window).count()) + " s");
  }
  if (refused_tunnel(connect_code, via_proxy)) {
    return Error("CONNECT proxy failed: tunnel refused with status " +
                 std::to_string(connect_code));
  }
  if (broken_tunnel(code, t, via_proxy)) return Error("CONNECT proxy failed: " + reason(code, t));
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error("host not found");
    case CURLE_COULDNT_CONNECT:
      return Error("connection failed");
    case CURLE_OPERATION_TIMEDOUT:
      // The connect time-out is the only one set here (the stall and low-speed rules end a
      // transfer through the progress callback); the kernel's own also arrives as this code.
      if (t.response_started) return Error("body data reading stalled");
      if (t.request_sent) return Error("connection failed");
      return Error("connection failed: no connection within " +
                   seconds_text(std::chrono::duration<double>(t.connect_timeout).count()) + " s");
    case CURLE_TOO_MANY_REDIRECTS:
      return Error("too many redirects");
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      if (redirects > 0) return Error("redirect failed");
      // Once a request went out, the URL was fine and the answer was not (HTTP/0.9, say).
      if (t.request_sent) return Error("protocol: " + reason(code, t));
      return Error("bad uri: " + reason(code, t));
    case CURLE_WEIRD_SERVER_REPLY:
      return Error("protocol: " + reason(code, t));
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return Error("http: " + reason(code, t));
    case CURLE_BAD_CONTENT_ENCODING: {
      constexpr std::string_view kPrefix = "Error while processing content unencoding: ";
      std::string why = reason(code, t);
      if (why.starts_with(kPrefix)) why.erase(0, kPrefix.size());
      std::string name = t.content_encoding.empty() ? "gzip" : t.content_encoding;
      return Error(name + " decompression failed: " + why);
    }
    case CURLE_PROXY:
      return Error("CONNECT proxy failed: " + reason(code, t));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return Error("tls: " + reason(code, t));
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_UNRECOVERABLE_POLL:
      return Error("io: " + reason(code, t));
    default:
      return Error("other: " + reason(code, t));
  }
}

// Sets every option of one request on a freshly reset handle.
CURLcode configure(CURL* curl, Transfer& t, const std::string& target,
                   const http::ProxyChoice& proxy, const char* redirect_to) {
  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(curl, option, value);
  };
  opt(CURLOPT_ERRORBUFFER, t.error);
  opt(CURLOPT_URL, target.c_str());
  opt(CURLOPT_HTTPGET, 1L);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, redirect_to);
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  opt(CURLOPT_FAILONERROR, 1L);
  // A range is asked for in the object's own bytes, so no encoding is offered for it.
  const bool ranged = t.sink != nullptr || t.resume_from > 0;
  // gzip is offered only where this libcurl can decode it: a server (nginx's gzip_static, for one)
  // answers an offer with a compressed body whatever the client can really read.
  if (!ranged && gzip_decoding()) opt(CURLOPT_ACCEPT_ENCODING, "gzip");
  std::string range;
  if (t.sink != nullptr) {
    range = std::to_string(t.range_first) + "-" + std::to_string(t.range_last);
    opt(CURLOPT_RANGE, range.c_str());
  } else if (t.resume_from > 0) {
    range = std::to_string(t.resume_from) + "-";
    opt(CURLOPT_RANGE, range.c_str());
  }
  opt(CURLOPT_USERAGENT, user_agent().c_str());
  opt(CURLOPT_BUFFERSIZE, kBufferSize);
  opt(CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  opt(CURLOPT_MAXCONNECTS, kMaxConnects);
  opt(CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  opt(CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
  // Resolving, connecting and the handshakes together; "off" is as good as never (without any
  // value libcurl would give up after 300 s).
  opt(CURLOPT_CONNECTTIMEOUT_MS,
      t.connect_timeout.count() > 0
          ? static_cast<long>(std::min<long long>(t.connect_timeout.count(), INT_MAX))
          : static_cast<long>(INT_MAX));
  // Always set both, so that libcurl reads no proxy variables of its own.
  opt(CURLOPT_PROXY, proxy.url.c_str());
  opt(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &t);
  opt(CURLOPT_SOCKOPTFUNCTION, &on_sockopt);
  opt(CURLOPT_SOCKOPTDATA, &t);
  opt(CURLOPT_PREREQFUNCTION, &on_prereq);
  opt(CURLOPT_PREREQDATA, &t);
  opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
  opt(CURLOPT_XFERINFODATA, &t);
  opt(CURLOPT_NOPROGRESS, 0L);
  return set;
}

// Runs one request with `t` as its state (its bounds, cancel flag and stop request set by the
// caller) and classifies any failure.
Status perform(Transfer& t, const std::string& target, const http::ProxyChoice& proxy,
               const char* redirect_to) {
  if ((t.cancel != nullptr && t.cancel->load(std::memory_order_relaxed)) ||
      (t.stop != nullptr && t.stop->stop_requested())) {
    return std::unexpected(Error::stopped());
  }
  ThreadHandle& t_handle = ThreadHandle::of_this_thread();
  CURL* curl = t_handle.get();
  if (curl == nullptr) return fail("other: cannot create an HTTP client handle");
  curl_easy_reset(curl);

  t.curl = curl;
  t.last_activity = t.clock->steady_now();
  t.window_start = t.last_activity;

  CURLcode set = configure(curl, t, target, proxy, redirect_to);
  if (set != CURLE_OK) {
    // A transfer that failed half-way can leave state behind that blocks some options (the
    // receive buffer size, for one); start over with a new handle.
    curl = t_handle.renew();
    t.curl = curl;
    set = curl == nullptr ? CURLE_OUT_OF_MEMORY
                          : configure(curl, t, target, proxy, redirect_to);
  }
  if (set != CURLE_OK) {
    if (curl != nullptr) curl_easy_reset(curl);
    return fail(std::string("other: ") + curl_easy_strerror(set));
  }

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  long redirects = 0;
  long connect_code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  t.status = status;
  // Drop every pointer into this frame; the connection cache stays.
  curl_easy_reset(curl);

  if (code == CURLE_HTTP_RETURNED_ERROR && !refused_tunnel(connect_code, !proxy.url.empty())) {
    return std::unexpected(Error::from_http_status(static_cast<int>(status)));
  }
  if (t.range_refused) {
    // A server that sends the whole object, or another range: it answered, wrongly.
    return std::unexpected(
        Error("the server did not answer with the range asked for", Error::Kind::bad_answer));
  }
  if (t.sink_stopped || t.cancelled) return std::unexpected(Error::stopped());
  if (code != CURLE_OK) {
    Error error = classify(code, t, redirects, connect_code, !proxy.url.empty());
    // The answer was a success and its body was on its way (or due) when the transfer failed.
    const bool in_body = t.header_complete && status >= 200 && status < 300;
    if (t.body_too_big) {
      // The server answered, with more than any right answer to the request holds: its problem,
      // not the connection's.
      error = Error(error.outermost(), Error::Kind::bad_answer);
    } else if (in_body || t.body_started || t.stalled || t.too_slow ||
               code == CURLE_BAD_CONTENT_ENCODING) {
      error = Error(error.outermost(), Error::Kind::body_read);
    }
    return std::unexpected(std::move(error));
  }
  // A redirect that libcurl did not follow (no Location) is not the object asked for.
  if (status >= 300 && status < 400) return fail("redirect failed");
  return {};
}

// The Patcher's bounds and stop request, for one transfer.
void set_bounds(Transfer& t, const Clock& clock, std::chrono::milliseconds stall,
                std::chrono::milliseconds connect, std::uint64_t bytes_per_second,
                std::chrono::milliseconds window, const std::stop_token& stop) {
  t.clock = &clock;
  t.stall_timeout = stall;
  t.connect_timeout = connect;
  t.low_speed_window = window;
  t.low_speed_rate = bytes_per_second;
  t.low_speed_bytes =
      window.count() > 0 ? bytes_per_second * static_cast<std::uint64_t>(window.count()) / 1000 : 0;
  t.stop = &stop;
}

}  // namespace

void global_http_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Patcher::Patcher(std::filesystem::path game_dir, std::string_view base_url, PatcherOptions options)
    : game_dir_(std::move(game_dir)),
      base_url_(base_url),
      clock_(options.clock != nullptr ? options.clock : &system_clock()),
      stall_timeout_(options.stall_timeout),
      connect_timeout_(options.connect_timeout),
      low_speed_bytes_per_second_(options.low_speed_bytes_per_second),
      low_speed_window_(options.low_speed_window),
      stop_(std::move(options.stop)),
      content_pubkey_(std::move(options.content_pubkey)),
      content_product_(std::move(options.content_product)),
      content_channel_(std::move(options.content_channel)),
      proxy_(http::ProxyChoice::from_environment()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  global_http_init();
}

bool is_loopback_http(std::string_view url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  const std::string text(url);
  char* scheme = nullptr;
  char* host = nullptr;
  bool loopback = curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (loopback) {
    const auto lower = [](std::string value) {
      std::ranges::transform(value, value.begin(),
                             [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return value;
    };
    const std::string name = lower(host);
    loopback = lower(scheme) == "http" &&
               (name == "127.0.0.1" || name == "localhost" || name == "[::1]");
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return loopback;
}

std::string_view allowed_redirect_protocols(std::string_view base_url, std::string_view url) {
  return redirect_protocols(base_url, url);
}

std::string Patcher::chunk_url(std::string_view hash) const {
  return base_url_ + "/" + store_layout::chunk_object(hash);
}

Result<std::string> Patcher::get(const std::string& url, const QueryParams& query,
                                 std::uint64_t body_limit, const std::atomic<bool>* cancel) const {
  if (!proxy_.usable()) return fail("invalid proxy url");

  std::string target = url;
  char separator = '?';
  for (const auto& [name, value] : query) {
    target += separator;
    target += name;
    target += '=';
    target += value;
    separator = '&';
  }

  Transfer t;
  t.body_limit = body_limit;
  t.cancel = cancel;
  set_bounds(t, *clock_, stall_timeout_, connect_timeout_, low_speed_bytes_per_second_,
             low_speed_window_, stop_);
  if (auto done = perform(t, target, proxy_, redirect_protocols(base_url_, target));
      !done)
    return std::unexpected(std::move(done.error()));
  return std::move(t.body);
}

Status Patcher::get_range(const std::string& url, std::uint64_t first, std::uint64_t length,
                          const std::function<bool(std::string_view)>& sink) const {
  if (length == 0) return fail("other: empty range");
  if (!proxy_.usable()) return fail("invalid proxy url");
  Transfer t;
  t.body_limit = length;
  t.sink = &sink;
  t.range_first = first;
  t.range_last = first + length - 1;
  set_bounds(t, *clock_, stall_timeout_, connect_timeout_, low_speed_bytes_per_second_,
             low_speed_window_, stop_);
  if (auto done = perform(t, url, proxy_, redirect_protocols(base_url_, url)); !done)
    return done;
  if (t.sunk != length)
    return fail("the range answer ended after " + std::to_string(t.sunk) + " of " +
                std::to_string(length) + " bytes");
  return {};
}

Result<bool> Patcher::get_from(
    const std::string& url, std::uint64_t from, std::uint64_t body_limit,
    const std::function<bool(std::uint64_t, std::string_view)>& sink) const {
  if (!proxy_.usable()) return fail("invalid proxy url");
  Transfer t;
  t.body_limit = body_limit;
  t.from_sink = &sink;
  t.resume_from = from;
  set_bounds(t, *clock_, stall_timeout_, connect_timeout_, low_speed_bytes_per_second_,
             low_speed_window_, stop_);
  auto done = perform(t, url, proxy_, redirect_protocols(base_url_, url));
  if (t.range_refused) return false;
  if (!done) {
    if (from > 0 && t.status == 416) return false;
    return std::unexpected(std::move(done.error()));
  }
  return true;
}

}  // namespace wrenpatch
