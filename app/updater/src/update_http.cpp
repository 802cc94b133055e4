// The updater's HTTP client on libcurl.
#include "launcher_updater/update_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "wrenpatch/http_curl.hpp"
#include "wrenpatch/http_proxy.hpp"
#include "wrenpatch/http_rules.hpp"

namespace launcher::updater {
namespace {

using wrenpatch::Error;
using wrenpatch::fail;
using wrenpatch::Result;
using wrenpatch::Status;

// Fetches a URL into memory with libcurl, under limits on size, total time and stalling. http_get
// follows redirects itself, so that check_transport judges each target before it is contacted.
// Each hop gets a fresh Transfer, which the body and progress callbacks share with the loop: a
// callback that aborts sets a flag there, and http_get reads the flags before libcurl's own code
// to give the real reason. The deadline and the proxy choice span all hops, while the stall window
// and the body start anew with each.
constexpr int kMaxRedirects = 10;

using SteadyClock = std::chrono::steady_clock;

// One hop of a request: the state its callbacks see.
struct Transfer {
  CURL* curl = nullptr;
  std::vector<std::uint8_t> body;
  std::uint64_t limit = 0;
  bool too_big = false;
  bool reserved = false;
  // The stall rule (counted from the hop's start, connecting included) and the stop request,
  // watched from the progress callback.
  wrenpatch::http::RateFloor floor;
  curl_off_t last_received = 0;
  std::stop_token stop;
  bool stalled = false;
  bool stopped = false;
  // The time budget, counted from the request's start (redirects included), and the progress
  // reports.
  wrenpatch::http::BudgetWatch budget;
  const std::function<void(const TransferProgress&)>* progress = nullptr;
  SteadyClock::time_point last_report{};
  char error[CURL_ERROR_SIZE] = {};
};

// Returning anything other than n makes libcurl end the transfer with a write error; too_big tells
// http_get that the limit was the cause.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t->reserved) {
    // One allocation for the whole body when the server says how long it is: growing the buffer
    // step by step would hold the old and the new buffer at once near the end of a large download.
    t->reserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      // A declared length over the limit ends the transfer before any of the body is stored or
      // memory is reserved for it.
      if (static_cast<std::uint64_t>(length) > t->limit) {
        t->too_big = true;
        return 0;
      }
      t->body.reserve(static_cast<std::size_t>(length));
    }
  }
  // Still needed after the length check, because the server may declare no length. A body of
  // exactly the limit passes: with a limit of 100 and 90 bytes held, 10 more are accepted and 11
  // are not.
  if (t->body.size() + n > t->limit) {
    t->too_big = true;
    return 0;  // aborts the transfer
  }
  t->body.insert(t->body.end(), data, data + n);
  return n;
}

// Whether the answer being received has a status of 200 to 299 (not a redirect's body).
bool answered_ok(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

int on_progress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) {
    t->stopped = true;
    return 1;
  }
  const auto now = SteadyClock::now();
  const auto got = static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0));
  const auto size = static_cast<std::uint64_t>(std::max<curl_off_t>(total, 0));
  std::optional<std::chrono::milliseconds> left;
  if (t->budget.is_set()) {
    left = t->budget.left(now, got, size);
    if (!left) return 1;
  }
  if (t->progress != nullptr && *t->progress && t->reserved &&
      now - t->last_report >= std::chrono::milliseconds(250) && answered_ok(t->curl)) {
    t->last_report = now;
    (*t->progress)(TransferProgress{got, size, left});
  }
  if (received > t->last_received) {
    t->floor.add(static_cast<std::uint64_t>(received - t->last_received));
    t->last_received = received;
  }
  if (!t->floor.holds(now)) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// "10 s" or "250 ms".
std::string duration_text(std::chrono::milliseconds d) {
  // Only whole seconds use the short form, so 1500 ms stays "1500 ms" instead of being rounded.
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// One deleter for three handle types; the overload is picked by the pointer type that unique_ptr
// holds, and each type must be released by its own libcurl function.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::from_errno(errno).context("reading " + path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The system's CA bundle followed by the extra CA file, for CURLOPT_CAINFO_BLOB (which replaces
// the bundle that libcurl would otherwise load).
Result<std::string> ca_bundle_with(const std::string& extra_file) {
  std::string bundle;
  const char* system_bundle = curl_version_info(CURLVERSION_NOW)->cainfo;
  if (system_bundle != nullptr) {
    // A system bundle that cannot be read is skipped, whereas the extra file is required. The
    // added newline keeps the bundle's last line from running into the first line of the extra
    // file.
    if (auto text = read_file(system_bundle)) bundle = std::move(*text) + "\n";
  }
  auto extra = read_file(extra_file);
  if (!extra) return std::unexpected(std::move(extra.error()).context("loading the extra CA file"));
  return bundle + *extra;
}

// What every hop of one request uses: the handle, the Accept header, the proxy and the CA bundle.
struct Client {
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  wrenpatch::http::ProxyChoice proxy;
  std::string ca_blob;  // "" for the system's store alone
};

Result<Client> make_client(const std::string& url, std::string_view accept,
                           const TransportPolicy& policy) {
  wrenpatch::http::global_http_init();
  Client client;
  if (!policy.extra_ca_file.empty()) {
    auto bundle = ca_bundle_with(policy.extra_ca_file);
    if (!bundle) return std::unexpected(bundle.error());
    client.ca_blob = std::move(*bundle);
  }
  // The same proxy as the engine's client would take, read once for this request and its
  // redirects; without it libcurl would read the variables itself, by rules of its own.
  client.proxy = wrenpatch::http::ProxyChoice::from_environment();
  if (!client.proxy.usable()) return fail("request to " + url + " failed: invalid proxy url");
  client.headers.reset(curl_slist_append(nullptr, ("Accept: " + std::string(accept)).c_str()));
  client.curl.reset(curl_easy_init());
  if (!client.curl || !client.headers) return fail("out of memory");
  return client;
}

// The state of one hop to `target`, with the request's bounds.
void start_hop(Transfer& t, const Client& client, const HttpLimits& limits,
               SteadyClock::time_point started) {
  t.curl = client.curl.get();
  t.limit = limits.body_limit;
  // At least one byte in every window, however low the rate.
  t.floor = wrenpatch::http::RateFloor(
      limits.stall_window,
      std::max<std::uint64_t>(1, wrenpatch::http::bytes_in(limits.min_bytes_per_second,
                                                            limits.stall_window)));
  t.floor.restart(SteadyClock::now());
  t.stop = limits.stop;
  t.budget = wrenpatch::http::BudgetWatch(limits.budget, started);
  t.progress = &limits.progress;
}

// Sets the hop's options on the reset handle; `deadline_left` is what is left of the request's
// deadline (zero for none).
CURLcode set_hop_options(Transfer& t, const Client& client, const std::string& target,
                         const TransportPolicy& policy, std::chrono::milliseconds deadline_left,
                         curl_blob& ca) {
  CURL* c = client.curl.get();
  curl_easy_reset(c);
  wrenpatch::http::Options opt(c);
  opt.request(target.c_str(), t.error, client.proxy)
      .set(CURLOPT_PROTOCOLS_STR, policy.allow_http_loopback ? "http,https" : "https")
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_HTTPHEADER, client.headers.get())
      .set(CURLOPT_USERAGENT, updater_user_agent().c_str())
      .set(CURLOPT_WRITEFUNCTION, &on_body)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&t))
      .progress(&on_progress, &t);
  if (deadline_left.count() > 0) opt.set(CURLOPT_TIMEOUT_MS, static_cast<long>(deadline_left.count()));
  if (!client.ca_blob.empty()) {
    ca = curl_blob{const_cast<char*>(client.ca_blob.data()), client.ca_blob.size(),
                   CURL_BLOB_NOCOPY};
    opt.set(CURLOPT_CAINFO_BLOB, &ca);
  }
  return opt.result();
}

// The error of a hop that ended early or failed, in the order its causes are told apart.
std::optional<Error> hop_failure(const Transfer& t, CURLcode code, const std::string& target,
                                 const HttpLimits& limits,
                                 const std::function<Error()>& timed_out) {
  if (t.too_big) {
    return Error("the response from " + target + " is larger than the limit of " +
                 std::to_string(limits.body_limit) + " bytes");
  }
  if (t.stopped) return Error("request to " + target + " stopped: the launcher is closing");
  if (!t.budget.why_spent().empty()) {
    return Error("the download from " + target + " was given up: " + t.budget.why_spent());
  }
  if (t.stalled) {
    return Error(
        "the download from " + target + " stalled: " +
        (limits.min_bytes_per_second == 0
             ? std::string("nothing")
             : "less than " + std::to_string(limits.min_bytes_per_second) + " bytes per second") +
        " received for " + duration_text(limits.stall_window));
  }
  if (code == CURLE_OPERATION_TIMEDOUT && limits.deadline.count() > 0) return timed_out();
  if (code != CURLE_OK) {
    return Error("request to " + target + " failed: " + wrenpatch::http::error_text(code, t.error));
  }
  return std::nullopt;
}

// Where a redirect answer points, or "" for any other answer.
std::string redirect_target(CURL* c, long status) {
  char* location = nullptr;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
  return status >= 300 && status < 400 && location != nullptr ? std::string(location) : "";
}

}  // namespace

const std::string& updater_user_agent() {
  static const std::string agent = "wren-updater/" LAUNCHER_UPDATER_VERSION;
  return agent;
}

Status check_transport(std::string_view url, const TransportPolicy& policy) {
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  std::string copy(url);
  char* scheme = nullptr;
  char* host = nullptr;
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    curl_free(scheme);
    return fail("invalid URL: " + copy);
  }
  std::string s = scheme;
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return {};
  if (s == "http" && policy.allow_http_loopback && wrenpatch::http::is_loopback_http(copy)) return {};
  if (s == "http") return fail("refusing plain http for " + copy + ": the update needs https");
  return fail("unsupported URL scheme: " + copy);
}

Result<HttpResponse> http_get(const std::string& url, std::string_view accept,
                              const HttpLimits& limits, const TransportPolicy& policy) {
  auto client = make_client(url, accept, policy);
  if (!client) return std::unexpected(std::move(client.error()));
  const auto started = SteadyClock::now();
  const std::function<Error()> timed_out = [&] {
    return Error("request to " + url + " timed out: no complete answer within " +
                 duration_text(limits.deadline));
  };
  std::string target = url;
  for (int hop = 0;; ++hop) {
    if (auto allowed = check_transport(target, policy); !allowed)
      return std::unexpected(allowed.error());
    std::chrono::milliseconds deadline_left{0};
    if (limits.deadline.count() > 0) {
      deadline_left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limits.deadline - (SteadyClock::now() - started));
      if (deadline_left.count() <= 0) return std::unexpected(timed_out());
    }
    Transfer t;
    start_hop(t, *client, limits, started);
    curl_blob ca{};
    if (CURLcode set = set_hop_options(t, *client, target, policy, deadline_left, ca);
        set != CURLE_OK)
      return fail(std::string("libcurl: ") + curl_easy_strerror(set));

    CURL* c = client->curl.get();
    const CURLcode code = curl_easy_perform(c);
    if (auto failure = hop_failure(t, code, target, limits, timed_out))
      return std::unexpected(std::move(*failure));

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (std::string next = redirect_target(c, status); !next.empty()) {
      if (hop == kMaxRedirects) return fail("request to " + url + " failed: too many redirects");
      target = std::move(next);
      continue;
    }
    if (limits.progress && status >= 200 && status <= 299) {
      const auto size = static_cast<std::uint64_t>(t.body.size());
      limits.progress(TransferProgress{size, size, std::nullopt});
    }
    return HttpResponse{status, std::move(t.body)};
  }
}

std::string failed_status_text(std::string_view request, long status) {
  std::string_view reason = reason_phrase(status);
  return std::string(request) + " request failed with status: " + std::to_string(status) + " " +
         std::string(reason.empty() ? "<unknown status code>" : reason);
}

std::string_view reason_phrase(long status) {
  struct Phrase {
    long status;
    std::string_view text;
  };
  // In order of the status.
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto* found = std::lower_bound(std::begin(kPhrases), std::end(kPhrases), status,
                                       [](const Phrase& p, long s) { return p.status < s; });
  return found != std::end(kPhrases) && found->status == status ? found->text : "";
}

}  // namespace launcher::updater
