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
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "mirrors.hpp"
#include "platform/thread_exit.hpp"
#include "wrenpatch/http_curl.hpp"
#include "wrenpatch/http_proxy.hpp"
#include "wrenpatch/http_rules.hpp"
#include "store_layout.hpp"

namespace wrenpatch {
namespace {

constexpr long kMaxRedirects = 10;
constexpr std::size_t kHeaderLimit = 64 * 1024;
// libcurl's own limit for one header line (CURL_MAX_HTTP_HEADER).
constexpr std::size_t kLibcurlHeaderLine = 100 * 1024;
constexpr long kBufferSize = 128 * 1024;
// Under a speed limit the buffer holds a 64th of a second at the limit, and at least libcurl's
// smallest buffer.
constexpr std::uint64_t kBufferPerRate = 64;
constexpr std::uint64_t kMinBufferSize = 1024;
constexpr long kMaxConnects = 10;
constexpr long kMaxIdleSeconds = 15;
constexpr long kExpectContinueMs = 1000;
constexpr std::size_t kSpareBehindBody = 64;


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

// The bounds of one request, from the Patcher's options, and what asks it to end early.
struct Bounds {
  // The Patcher's clock: the stall and low-speed rules measure time with it.
  const Clock* clock = nullptr;
  std::uint64_t body_limit = 0;
  std::chrono::milliseconds connect_timeout{0};
  std::uint64_t low_speed_rate = 0;  // bytes per second, for the message
  // Set by the caller from another thread to abandon the transfer; the Patcher's stop request
  // does the same.
  const std::atomic<bool>* cancel = nullptr;
  const std::stop_token* stop = nullptr;
  // The speed limit that the body keeps to, or null.
  RateLimit* rate = nullptr;
};

// The response header being read. Every response (a redirect, an interim 1xx, a proxy's CONNECT
// answer) starts a new one.
struct HeaderState {
  // Bytes of the header (status line, fields and the closing blank line).
  std::size_t bytes = 0;
  // The header size at which the limit was passed, or 0.
  std::size_t too_big = 0;
  // The blank line that ends the header has arrived.
  bool complete = false;
  // The next header line is the status line of a new response: at the start, after a request
  // went out, and after the blank line that ends a header.
  bool start = true;
  std::string content_encoding;
  std::string content_range;  // the Content-Range value, or ""
  std::string etag;           // the ETag value, or ""
  std::string last_modified;  // the Last-Modified value, or ""
};

// `get`: the whole body, kept in memory.
struct WholeBody {
  std::string body;
  bool reserved = false;
};

// `get_range`: the body goes to `sink` piece by piece, and only an answer of status 206 whose
// Content-Range starts at `first` and ends at `last` is taken.
struct RangeBody {
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t sunk = 0;
};

// `get_from`: the body goes to `sink` with each piece's place in the object. With `from` > 0 a
// range from there to the end was asked for; an answer of status 206 must start there
// (Content-Range), and one of status 200 is the whole object from its start.
struct ResumeBody {
  const std::function<bool(std::uint64_t, std::string_view)>* sink = nullptr;
  std::uint64_t from = 0;
  std::uint64_t at = 0;  // where in the object the next body byte belongs
  bool checked = false;  // the answer's status and range were checked at its first body byte
};

using BodyMode = std::variant<WholeBody, RangeBody, ResumeBody>;

// Why a callback ended the transfer, if one did.
enum class Abort {
  none,
  header_too_big,
  body_too_big,
  range_refused,  // a server that sends the whole object, or another range
  sink_stopped,
  stalled,
  too_slow,
  cancelled,  // the caller's cancel flag or the stop request
};

// Everything the callbacks of one request see; lives on the caller's stack for the transfer.
struct Transfer {
  CURL* curl = nullptr;
  Bounds bounds;
  BodyMode mode;
  HeaderState header;
  // The stall and low-speed rules apply while `watching`: a request is out on an established
  // connection. Connecting (and a proxy tunnel) has its own bound, the connect time-out.
  http::IdleBound idle;
  http::RateFloor floor;  // counts header and raw body bytes as they travel
  bool watching = false;
  curl_off_t last_received = 0;
  // A request has been handed to a connection at least once.
  bool request_sent = false;
  // Some response byte has arrived.
  bool response_started = false;
  // Some byte of the current request's final answer's body has arrived.
  bool body_started = false;
  Abort abort = Abort::none;
  long status = 0;
  char error[CURL_ERROR_SIZE] = {};
  // Extra request header lines ("Name: value"), and whether a 304 answers the request (it is
  // conditional) rather than being a redirect that failed.
  std::vector<std::string> request_headers;
  bool conditional = false;

  bool is_ranged() const {
    if (std::holds_alternative<RangeBody>(mode)) return true;
    const auto* resume = std::get_if<ResumeBody>(&mode);
    return resume != nullptr && resume->from > 0;
  }
  // The range asked for ("FIRST-LAST" or "FROM-"), or "" for the whole object.
  std::string range() const {
    if (const auto* r = std::get_if<RangeBody>(&mode)) {
      return std::to_string(r->first) + "-" + std::to_string(r->last);
    }
    if (const auto* r = std::get_if<ResumeBody>(&mode); r != nullptr && r->from > 0) {
      return std::to_string(r->from) + "-";
    }
    return "";
  }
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
  HeaderState& h = t->header;
  t->response_started = true;
  t->idle.touch(t->bounds.clock->steady_now());
  t->floor.add(len);
  // Only the first line of a header can start a new one: a field line that happens to begin with
  // "HTTP/" counts against the header it is in.
  if (h.start) {
    h.start = false;
    h.bytes = 0;
    h.complete = false;
    h.content_encoding.clear();
    h.content_range.clear();
    h.etag.clear();
    h.last_modified.clear();
  }
  if (line == "\r\n" || line == "\n") {
    h.complete = true;
    h.start = true;
  }
  h.bytes += len;
  if (h.bytes > kHeaderLimit) {
    h.too_big = h.bytes;
    t->abort = Abort::header_too_big;
    return 0;
  }
  constexpr std::string_view kEncoding = "content-encoding:";
  if (starts_with_nocase(line, kEncoding)) {
    h.content_encoding = trim(line.substr(kEncoding.size()));
  }
  constexpr std::string_view kRange = "content-range:";
  if (starts_with_nocase(line, kRange)) h.content_range = trim(line.substr(kRange.size()));
  constexpr std::string_view kEtag = "etag:";
  if (starts_with_nocase(line, kEtag)) h.etag = trim(line.substr(kEtag.size()));
  constexpr std::string_view kLastModified = "last-modified:";
  if (starts_with_nocase(line, kLastModified)) {
    h.last_modified = trim(line.substr(kLastModified.size()));
  }
  return len;
}

long response_code(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Each take hands one piece of the body to its mode and gives false to end the transfer (with
// `t.abort` saying why).
bool take(Transfer& t, WholeBody& m, std::string_view piece) {
  if (!m.reserved) {
    m.reserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      // A little room behind the body lets a reader that looks past the end use it in place.
      m.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                         static_cast<std::uint64_t>(length), t.bounds.body_limit)) +
                     kSpareBehindBody);
    }
  }
  if (piece.size() > t.bounds.body_limit - m.body.size()) {
    t.abort = Abort::body_too_big;
    return false;
  }
  m.body.append(piece);
  return true;
}

bool take(Transfer& t, RangeBody& m, std::string_view piece) {
  // A server that ignores the range would send the whole object: stop at once.
  if (m.sunk == 0 && (response_code(t.curl) != 206 || !t.header.content_encoding.empty() ||
                      !content_range_is(t.header.content_range, m.first, m.last))) {
    t.abort = Abort::range_refused;
    return false;
  }
  if (piece.size() > t.bounds.body_limit - m.sunk) {
    t.abort = Abort::body_too_big;
    return false;
  }
  m.sunk += piece.size();
  if (!(*m.sink)(piece)) {
    t.abort = Abort::sink_stopped;
    return false;
  }
  return true;
}

bool take(Transfer& t, ResumeBody& m, std::string_view piece) {
  if (!m.checked) {
    m.checked = true;
    const long status = response_code(t.curl);
    const bool identity = t.header.content_encoding.empty();
    if (status == 206 && m.from > 0 && identity &&
        content_range_starts_at(t.header.content_range, m.from)) {
      m.at = m.from;
    } else if (status == 200 && (m.from == 0 || identity)) {
      // The whole object: a server that ignores ranges answers so.
      m.at = 0;
    } else {
      t.abort = Abort::range_refused;
      return false;
    }
  }
  const std::uint64_t limit = t.bounds.body_limit;
  if (piece.size() > limit || m.at > limit - piece.size()) {
    t.abort = Abort::body_too_big;
    return false;
  }
  const std::uint64_t at = m.at;
  m.at += piece.size();
  if (!(*m.sink)(at, piece)) {
    t.abort = Abort::sink_stopped;
    return false;
  }
  return true;
}

bool cancel_requested(const Bounds& b);

// The longest single sleep while a transfer waits for the speed limit: a cancel flag (which has no
// wake-up of its own) and a changed limit are looked at this often.
constexpr std::chrono::milliseconds kRateWaitSlice{100};

// Holds the transfer back until the speed limit has room for the `bytes` that just arrived; false
// when a cancel or stop request came first. Nothing is read from the connection meanwhile, so the
// server is held back too. The wait is ours, not the server's: the stall and slow-transfer rules
// count again from its end.
bool keep_to_rate(Transfer& t, std::size_t bytes) {
  RateLimit& rate = *t.bounds.rate;
  const Clock& clock = *t.bounds.clock;
  auto now = clock.steady_now();
  RateLimit::Turn turn = rate.take(bytes, now);
  if (turn.ready <= now) return true;
  static const std::stop_token kNoStop;
  const std::stop_token& stop = t.bounds.stop != nullptr ? *t.bounds.stop : kNoStop;
  while (turn.ready > now) {
    if (cancel_requested(t.bounds)) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(turn.ready - now);
    clock.sleep_unless_stopped(std::min(left, kRateWaitSlice), stop);
    now = clock.steady_now();
    if (rate.changed_since(turn)) turn = rate.take(bytes, now);
  }
  if (cancel_requested(t.bounds)) return false;
  t.idle.touch(now);
  t.floor.restart(now);
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view piece(data, size * count);
  t->idle.touch(t->bounds.clock->steady_now());
  t->body_started = true;
  const bool taken = std::visit([&](auto& mode) { return take(*t, mode, piece); }, t->mode);
  if (!taken) return 0;
  if (t->bounds.rate != nullptr && !keep_to_rate(*t, piece.size())) {
    t->abort = Abort::cancelled;
    return 0;
  }
  return piece.size();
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
  t->header.start = true;
  t->header.complete = false;
  t->body_started = false;
  const auto now = t->bounds.clock->steady_now();
  t->idle.touch(now);
  t->floor.restart(now);
  return CURL_PREREQFUNC_OK;
}

bool cancel_requested(const Bounds& b) {
  return (b.cancel != nullptr && b.cancel->load(std::memory_order_relaxed)) ||
         (b.stop != nullptr && b.stop->stop_requested());
}

// libcurl calls this often while data moves and about once a second while nothing does, which is
// what bounds the time a cancel or stop request takes to end a transfer.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (cancel_requested(t->bounds)) {
    t->abort = Abort::cancelled;
    return 1;
  }
  const auto now = t->bounds.clock->steady_now();
  // Raw bytes count as activity too, before any decoded byte reaches the body. The counter starts
  // again with each request of a redirect chain.
  if (received != t->last_received) {
    const curl_off_t added = received > t->last_received ? received - t->last_received : received;
    t->floor.add(static_cast<std::uint64_t>(added));
    t->last_received = received;
    t->idle.touch(now);
  }
  if (!t->watching) return 0;
  if (t->idle.passed(now)) {
    t->abort = Abort::stalled;
    return 1;
  }
  if (!t->floor.holds(now)) {
    t->abort = Abort::too_slow;
    return 1;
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

std::string reason(CURLcode code, const Transfer& t) { return http::error_text(code, t.error); }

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

// A limit of this client's own that ended the transfer: the response header or body grew too big,
// or the body stalled or came too slowly. Nothing when no limit did.
std::optional<Error> limit_error(CURLcode code, const Transfer& t) {
  if (t.header.too_big != 0) {
    return Error("response header is too big: " + std::to_string(t.header.too_big) + " > " +
                 std::to_string(kHeaderLimit));
  }
  if (code == CURLE_OUT_OF_MEMORY && t.request_sent && !t.header.complete) {
    // libcurl refuses a single header line of kLibcurlHeaderLine bytes or more before it reaches
    // the header callback; the header was at least the lines before it plus that much.
    return Error(
        "response header is too big: " + std::to_string(t.header.bytes + kLibcurlHeaderLine) +
        " > " + std::to_string(kHeaderLimit));
  }
  if (t.abort == Abort::body_too_big) {
    return Error("the response body is larger than request limit: " +
                 std::to_string(t.bounds.body_limit));
  }
  if (t.abort == Abort::stalled) return Error("body data reading stalled");
  if (t.abort == Abort::too_slow) {
    return Error("body data arriving too slowly: under " + std::to_string(t.bounds.low_speed_rate) +
                 " bytes per second for " +
                 seconds_text(std::chrono::duration<double>(t.floor.window()).count()) + " s");
  }
  return std::nullopt;
}

// The proxy refused the tunnel or the connection broke down while it set it up. Nothing when the
// transfer went through no proxy or got past the tunnel.
std::optional<Error> tunnel_error(CURLcode code, const Transfer& t, long connect_code,
                                  bool via_proxy) {
  if (refused_tunnel(connect_code, via_proxy)) {
    return Error("CONNECT proxy failed: tunnel refused with status " +
                 std::to_string(connect_code));
  }
  if (broken_tunnel(code, t, via_proxy)) return Error("CONNECT proxy failed: " + reason(code, t));
  return std::nullopt;
}

// CURLE_OPERATION_TIMEDOUT. The connect time-out is the only one set here (the stall and low-speed
// rules end a transfer through the progress callback); the kernel's own also arrives as this code.
Error timeout_error(const Transfer& t) {
  if (t.response_started) return Error("body data reading stalled");
  if (t.request_sent) return Error("connection failed");
  const double seconds = std::chrono::duration<double>(t.bounds.connect_timeout).count();
  return Error("connection failed: no connection within " + seconds_text(seconds) + " s");
}

// CURLE_BAD_CONTENT_ENCODING: the body's encoding by name (gzip unless the header named one) and
// libcurl's reason without its own lead-in.
Error decoding_error(CURLcode code, const Transfer& t) {
  constexpr std::string_view kPrefix = "Error while processing content unencoding: ";
  std::string why = reason(code, t);
  if (why.starts_with(kPrefix)) why.erase(0, kPrefix.size());
  std::string name = t.header.content_encoding.empty() ? "gzip" : t.header.content_encoding;
  return Error(name + " decompression failed: " + why);
}

// The error for libcurl's code itself, once no limit of ours and no proxy tunnel explains it.
Error code_error(CURLcode code, const Transfer& t, long redirects) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error("host not found");
    case CURLE_COULDNT_CONNECT:
      return Error("connection failed");
    case CURLE_OPERATION_TIMEDOUT:
      return timeout_error(t);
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
    case CURLE_BAD_CONTENT_ENCODING:
      return decoding_error(code, t);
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

// The error of a failed transfer, its text saying what went wrong. Our own limits come first (a
// callback that ends the transfer leaves libcurl's code saying only that it was ended), then the
// proxy's tunnel, then libcurl's code.
Error classify(CURLcode code, const Transfer& t, long redirects, long connect_code,
               bool via_proxy) {
  if (auto error = limit_error(code, t)) return std::move(*error);
  if (auto error = tunnel_error(code, t, connect_code, via_proxy)) return std::move(*error);
  return code_error(code, t, redirects);
}

// The receive buffer for a transfer: under a speed limit, small enough that the pieces the
// connections hold while they wait stay a small part of what the limit lets through in a second.
long receive_buffer(const RateLimit* rate) {
  const std::uint64_t limit = rate != nullptr ? rate->bytes_per_second() : 0;
  if (limit == 0) return kBufferSize;
  return static_cast<long>(std::clamp<std::uint64_t>(limit / kBufferPerRate, kMinBufferSize,
                                                     static_cast<std::uint64_t>(kBufferSize)));
}

// Sets every option of one request on a freshly reset handle.
CURLcode configure(CURL* curl, Transfer& t, const std::string& target,
                   const http::ProxyChoice& proxy, const char* redirect_to,
                   const std::string& range, curl_slist* headers) {
  http::Options opt(curl);
  opt.request(target.c_str(), t.error, proxy)
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, redirect_to)
      .set(CURLOPT_FOLLOWLOCATION, 1L)
      .set(CURLOPT_MAXREDIRS, kMaxRedirects)
      .set(CURLOPT_FAILONERROR, 1L);
  // A range is asked for in the object's own bytes, so no encoding is offered for it.
  // gzip is offered only where this libcurl can decode it: a server (nginx's gzip_static, for one)
  // answers an offer with a compressed body whatever the client can really read.
  if (!t.is_ranged() && gzip_decoding()) opt.set(CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!range.empty()) opt.set(CURLOPT_RANGE, range.c_str());
  if (headers != nullptr) opt.set(CURLOPT_HTTPHEADER, headers);
  // Resolving, connecting and the handshakes together; "off" is as good as never (without any
  // value libcurl would give up after 300 s).
  const auto connect = t.bounds.connect_timeout.count();
  opt.set(CURLOPT_USERAGENT, user_agent().c_str())
      .set(CURLOPT_BUFFERSIZE, receive_buffer(t.bounds.rate))
      .set(CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize)
      .set(CURLOPT_MAXCONNECTS, kMaxConnects)
      .set(CURLOPT_MAXAGE_CONN, kMaxIdleSeconds)
      .set(CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs)
      .set(CURLOPT_CONNECTTIMEOUT_MS,
           connect > 0 ? static_cast<long>(std::min<long long>(connect, INT_MAX))
                       : static_cast<long>(INT_MAX))
      .set(CURLOPT_HEADERFUNCTION, &on_header)
      .set(CURLOPT_HEADERDATA, static_cast<void*>(&t))
      .set(CURLOPT_WRITEFUNCTION, &on_body)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&t))
      .set(CURLOPT_SOCKOPTFUNCTION, &on_sockopt)
      .set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&t))
      .set(CURLOPT_PREREQFUNCTION, &on_prereq)
      .set(CURLOPT_PREREQDATA, static_cast<void*>(&t))
      .progress(&on_progress, &t);
  return opt.result();
}

// The error of a request that failed in transport (`code` is not CURLE_OK), with its kind.
Error transport_failure(CURLcode code, const Transfer& t, long redirects, long connect_code,
                        bool via_proxy) {
  Error error = classify(code, t, redirects, connect_code, via_proxy);
  // The answer was a success and its body was on its way (or due) when the transfer failed.
  const bool in_body = t.header.complete && t.status >= 200 && t.status < 300;
  if (t.abort == Abort::body_too_big) {
    // The server answered, with more than any right answer to the request holds: its problem,
    // not the connection's.
    return Error(error.outermost(), Error::Kind::bad_answer);
  }
  if (in_body || t.body_started || t.abort == Abort::stalled || t.abort == Abort::too_slow ||
      code == CURLE_BAD_CONTENT_ENCODING) {
    return Error(error.outermost(), Error::Kind::body_read);
  }
  return error;
}

// Runs one request with `t` as its state (its bounds, cancel flag and stop request set by the
// caller) and classifies any failure.
Status perform(Transfer& t, const std::string& target, const http::ProxyChoice& proxy,
               const char* redirect_to) {
  if (cancel_requested(t.bounds)) return std::unexpected(Error::stopped());
  ThreadHandle& t_handle = ThreadHandle::of_this_thread();
  CURL* curl = t_handle.get();
  if (curl == nullptr) return fail("other: cannot create an HTTP client handle");
  curl_easy_reset(curl);

  t.curl = curl;
  const auto now = t.bounds.clock->steady_now();
  t.idle.touch(now);
  t.floor.restart(now);

  const std::string range = t.range();
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  for (const std::string& line : t.request_headers) {
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (longer == nullptr) return fail("other: out of memory");
    (void)headers.release();
    headers.reset(longer);
  }
  CURLcode set = configure(curl, t, target, proxy, redirect_to, range, headers.get());
  if (set != CURLE_OK) {
    // A transfer that failed half-way can leave state behind that blocks some options (the
    // receive buffer size, for one); start over with a new handle.
    curl = t_handle.renew();
    t.curl = curl;
    set = curl == nullptr ? CURLE_OUT_OF_MEMORY
                          : configure(curl, t, target, proxy, redirect_to, range, headers.get());
  }
  if (set != CURLE_OK) {
    if (curl != nullptr) curl_easy_reset(curl);
    return fail(std::string("other: ") + curl_easy_strerror(set));
  }

  const CURLcode code = curl_easy_perform(curl);
  long redirects = 0;
  long connect_code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // Drop every pointer into this frame; the connection cache stays.
  curl_easy_reset(curl);

  const bool via_proxy = !proxy.url.empty();
  if (code == CURLE_HTTP_RETURNED_ERROR && !refused_tunnel(connect_code, via_proxy)) {
    return std::unexpected(Error::from_http_status(static_cast<int>(t.status)));
  }
  if (t.abort == Abort::range_refused) {
    // A server that sends the whole object, or another range: it answered, wrongly.
    return std::unexpected(Error(std::string(detail::kRangeRefused), Error::Kind::bad_answer));
  }
  if (t.abort == Abort::sink_stopped || t.abort == Abort::cancelled) {
    return std::unexpected(Error::stopped());
  }
  if (code != CURLE_OK) {
    return std::unexpected(transport_failure(code, t, redirects, connect_code, via_proxy));
  }
  if (t.status == 304 && t.conditional) return {};
  // A redirect that libcurl did not follow (no Location) is not the object asked for.
  if (t.status >= 300 && t.status < 400) return fail("redirect failed");
  return {};
}

// A transfer in `mode` with the Patcher's bounds and stop request.
Transfer make_transfer(BodyMode mode, std::uint64_t body_limit, const std::atomic<bool>* cancel,
                       const Clock& clock, std::chrono::milliseconds stall,
                       std::chrono::milliseconds connect, std::uint64_t bytes_per_second,
                       std::chrono::milliseconds window, const std::stop_token& stop,
                       RateLimit* rate) {
  Transfer t;
  t.mode = std::move(mode);
  t.bounds = Bounds{.clock = &clock,
                    .body_limit = body_limit,
                    .connect_timeout = connect,
                    .low_speed_rate = bytes_per_second,
                    .cancel = cancel,
                    .stop = &stop,
                    .rate = rate};
  t.idle = http::IdleBound(stall);
  t.floor = http::RateFloor(window, http::bytes_in(bytes_per_second, window));
  return t;
}

}  // namespace

Patcher::Patcher(std::filesystem::path game_dir, std::string_view base_url, PatcherOptions options)
    : Patcher(std::move(game_dir), std::vector<std::string>{std::string(base_url)},
              std::move(options)) {}

Patcher::Patcher(std::filesystem::path game_dir, std::vector<std::string> base_urls,
                 PatcherOptions options)
    : game_dir_(std::move(game_dir)),
      base_urls_(std::move(base_urls)),
      clock_(options.clock != nullptr ? options.clock : &system_clock()),
      stall_timeout_(options.stall_timeout),
      connect_timeout_(options.connect_timeout),
      low_speed_bytes_per_second_(options.low_speed_bytes_per_second),
      low_speed_window_(options.low_speed_window),
      stop_(std::move(options.stop)),
      rate_limit_(std::move(options.rate_limit)),
      content_pubkey_(std::move(options.content_pubkey)),
      content_product_(std::move(options.content_product)),
      content_channel_(std::move(options.content_channel)),
      proxy_(http::ProxyChoice::from_environment()) {
  if (base_urls_.empty()) base_urls_.emplace_back();
  for (std::string& base : base_urls_) {
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  base_url_ = base_urls_.front();
  mirrors_ = std::make_shared<const detail::Mirrors>(base_urls_, *clock_, options.mirror_avoid,
                                                     options.mirror_avoid_max);
  global_http_init();
}

std::string_view allowed_redirect_protocols(std::string_view base_url, std::string_view url) {
  return redirect_protocols(base_url, url);
}

std::string Patcher::chunk_url(std::string_view hash) const {
  return base_url_ + "/" + store_layout::chunk_object(hash);
}

Result<std::string> Patcher::get_object(std::string_view path, const QueryParams& query,
                                        std::uint64_t body_limit, MirrorChoice choice,
                                        const std::atomic<bool>* cancel,
                                        std::string* answered_by) const {
  return mirrors_->route(path, choice, [&](const std::string& url, std::size_t) {
    auto body = get(url, query, body_limit, cancel);
    if (body && answered_by != nullptr) *answered_by = url;
    return body;
  });
}

std::string Patcher::where(std::string_view path, MirrorChoice choice) const {
  return mirrors_->where(path, choice);
}

namespace {

// `url` with the query parameters appended ("?" first, then "&").
std::string with_query(const std::string& url, const QueryParams& query) {
  std::string target = url;
  char separator = '?';
  for (const auto& [name, value] : query) {
    target += separator;
    target += name;
    target += '=';
    target += value;
    separator = '&';
  }
  return target;
}

// Whether `value` may go into a request header line as it is.
bool header_safe(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

Result<std::string> Patcher::get(const std::string& url, const QueryParams& query,
                                 std::uint64_t body_limit, const std::atomic<bool>* cancel) const {
  if (!proxy_.usable()) return fail("invalid proxy url");
  const std::string target = with_query(url, query);
  Transfer t = make_transfer(WholeBody{}, body_limit, cancel, *clock_, stall_timeout_,
                             connect_timeout_, low_speed_bytes_per_second_, low_speed_window_,
                             stop_, rate_limit_.get());
  if (auto done = perform(t, target, proxy_, redirect_protocols(base_url_, target)); !done)
    return std::unexpected(std::move(done.error()));
  return std::move(std::get<WholeBody>(t.mode).body);
}

Result<ConditionalAnswer> Patcher::get_if_changed(const std::string& url,
                                                  const QueryParams& query,
                                                  std::uint64_t body_limit,
                                                  const Validators& kept) const {
  if (!proxy_.usable()) return fail("invalid proxy url");
  const std::string target = with_query(url, query);
  Transfer t = make_transfer(WholeBody{}, body_limit, nullptr, *clock_, stall_timeout_,
                             connect_timeout_, low_speed_bytes_per_second_, low_speed_window_,
                             stop_, rate_limit_.get());
  // Only the ETag is asked about. Last-Modified counts whole seconds, so a manifest replaced twice
  // within one second would look unchanged to If-Modified-Since; and servers that weigh it even
  // beside a differing If-None-Match (some object stores do) would then answer 304 for a new
  // release. A server without ETags always sends the whole manifest.
  if (!kept.etag.empty() && header_safe(kept.etag)) {
    t.request_headers.push_back("If-None-Match: " + kept.etag);
  }
  t.conditional = !t.request_headers.empty();
  if (auto done = perform(t, target, proxy_, redirect_protocols(base_url_, target)); !done) {
    return std::unexpected(std::move(done.error()));
  }
  ConditionalAnswer answer;
  answer.not_modified = t.status == 304;
  if (!answer.not_modified) answer.body = std::move(std::get<WholeBody>(t.mode).body);
  answer.validators = {std::move(t.header.etag), std::move(t.header.last_modified)};
  return answer;
}

Status Patcher::get_range(const std::string& url, std::uint64_t first, std::uint64_t length,
                          const std::function<bool(std::string_view)>& sink) const {
  if (length == 0) return fail("other: empty range");
  if (!proxy_.usable()) return fail("invalid proxy url");
  Transfer t = make_transfer(
      RangeBody{.sink = &sink, .first = first, .last = first + length - 1}, length, nullptr,
      *clock_, stall_timeout_, connect_timeout_, low_speed_bytes_per_second_, low_speed_window_,
      stop_, rate_limit_.get());
  if (auto done = perform(t, url, proxy_, redirect_protocols(base_url_, url)); !done) return done;
  const std::uint64_t sunk = std::get<RangeBody>(t.mode).sunk;
  if (sunk != length)
    return fail("the range answer ended after " + std::to_string(sunk) + " of " +
                std::to_string(length) + " bytes");
  return {};
}

Result<bool> Patcher::get_from(
    const std::string& url, std::uint64_t from, std::uint64_t body_limit,
    const std::function<bool(std::uint64_t, std::string_view)>& sink) const {
  if (!proxy_.usable()) return fail("invalid proxy url");
  Transfer t = make_transfer(ResumeBody{.sink = &sink, .from = from}, body_limit, nullptr,
                             *clock_, stall_timeout_, connect_timeout_,
                             low_speed_bytes_per_second_, low_speed_window_, stop_,
                             rate_limit_.get());
  auto done = perform(t, url, proxy_, redirect_protocols(base_url_, url));
  if (t.abort == Abort::range_refused) return false;
  if (!done) {
    if (from > 0 && t.status == 416) return false;
    return std::unexpected(std::move(done.error()));
  }
  return true;
}

}  // namespace wrenpatch
