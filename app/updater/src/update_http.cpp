// The updater's HTTP client on libcurl.
#include "launcher_updater/update_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include "wrenpatch/http_proxy.hpp"

namespace launcher::updater {
namespace {

using wrenpatch::Error;
using wrenpatch::fail;
using wrenpatch::Result;
using wrenpatch::Status;

constexpr int kMaxRedirects = 10;

using SteadyClock = std::chrono::steady_clock;

struct Transfer {
  std::vector<std::uint8_t> body;
  std::uint64_t limit = 0;
  bool too_big = false;
  bool reserved = false;
  CURL* curl = nullptr;
  // The stall rule and the stop request, watched from the progress callback.
  std::chrono::milliseconds stall_window{0};
  std::uint64_t min_bytes_per_second = 0;
  std::stop_token stop;
  SteadyClock::time_point window_start = SteadyClock::now();
  curl_off_t window_start_bytes = 0;
  bool stalled = false;
  bool stopped = false;
  // The time budget, counted from the request's start (redirects included), and the progress
  // reports.
  TimeBudget budget;
  SteadyClock::time_point started;
  std::string over_budget;  // why the budget was spent, once it was
  const std::function<void(const TransferProgress&)>* progress = nullptr;
  SteadyClock::time_point last_report{};
  char error[CURL_ERROR_SIZE] = {};
};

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
      if (static_cast<std::uint64_t>(length) > t->limit) {
        t->too_big = true;
        return 0;
      }
      t->body.reserve(static_cast<std::size_t>(length));
    }
  }
  if (t->body.size() + n > t->limit) {
    t->too_big = true;
    return 0;  // aborts the transfer
  }
  t->body.insert(t->body.end(), data, data + n);
  return n;
}

// "1.5 MB", "640 KB", "300 bytes" (binary multiples, as the page counts them).
std::string size_text(std::uint64_t bytes) {
  char text[32];
  if (bytes >= (std::uint64_t{1} << 20)) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
  } else if (bytes >= 1024) {
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

// "45 s", "1 min 8 s", "3 h 5 min", for a person.
std::string human_duration(double seconds) {
  const auto s = static_cast<unsigned long long>(seconds < 1 ? 1 : seconds + 0.5);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) {
    return std::to_string(s / 60) + " min" + (s % 60 ? " " + std::to_string(s % 60) + " s" : "");
  }
  if (s > 99 * 3600) return "more than 99 h";
  return std::to_string(s / 3600) + " h" +
         (s % 3600 / 60 ? " " + std::to_string(s % 3600 / 60) + " min" : "");
}

double seconds_of(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Whether the answer being received has a status of 200 to 299 (not a redirect's body).
bool answered_ok(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

// Applies the time budget at `now`: sets `over_budget` and gives true once it is spent.
// Gives the time left in `left` otherwise.
bool budget_spent(Transfer& t, SteadyClock::time_point now, std::uint64_t received,
                  std::uint64_t total, std::chrono::milliseconds& left) {
  const TimeBudget& b = t.budget;
  const double rate = static_cast<double>(std::max<std::uint64_t>(b.bytes_per_second, 1));
  const double base = seconds_of(b.base);
  const double elapsed = seconds_of(now - t.started);
  const double allowed = base + static_cast<double>(total > 0 ? total : received) / rate;
  if (elapsed > allowed) {
    t.over_budget = total > 0 ? "it did not end within the " + human_duration(allowed) + " that " +
                                    size_text(total) + " may take"
                              : "it did not keep up " + size_text(b.bytes_per_second) +
                                    " per second after its first " + human_duration(base) + " (" +
                                    size_text(received) + " in " + human_duration(elapsed) + ")";
    return true;
  }
  if (total > 0 && received < total && elapsed >= seconds_of(b.warmup)) {
    // At the average rate so far; nothing received yet is as slow as it gets.
    const double projected =
        received == 0 ? HUGE_VAL
                      : elapsed * static_cast<double>(total) / static_cast<double>(received);
    if (projected > allowed) {
      t.over_budget =
          "at the rate so far (" + size_text(static_cast<std::uint64_t>(received / elapsed)) +
          " per second) its " + size_text(total) + " would take " + human_duration(projected) +
          ", more than the " + human_duration(allowed) + " it may take";
      return true;
    }
  }
  left = std::chrono::milliseconds(static_cast<long long>((allowed - elapsed) * 1000));
  return false;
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
  if (t->budget.base.count() > 0) {
    std::chrono::milliseconds time_left{0};
    if (budget_spent(*t, now, got, size, time_left)) return 1;
    left = time_left;
  }
  if (t->progress != nullptr && *t->progress && t->reserved &&
      now - t->last_report >= std::chrono::milliseconds(250) && answered_ok(t->curl)) {
    t->last_report = now;
    (*t->progress)(TransferProgress{got, size, left});
  }
  if (t->stall_window.count() <= 0) return 0;
  if (now - t->window_start < t->stall_window) return 0;
  // One window has passed: it must have brought the minimum rate's worth of bytes (at least one).
  const auto window_ms = static_cast<std::uint64_t>(t->stall_window.count());
  const std::uint64_t needed =
      std::max<std::uint64_t>(1, t->min_bytes_per_second * window_ms / 1000);
  if (static_cast<std::uint64_t>(received - t->window_start_bytes) < needed) {
    t->stalled = true;
    return 1;
  }
  t->window_start = now;
  t->window_start_bytes = received;
  return 0;
}

// "10 s" or "250 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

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
    if (auto text = read_file(system_bundle)) bundle = std::move(*text) + "\n";
  }
  auto extra = read_file(extra_file);
  if (!extra) return std::unexpected(std::move(extra.error()).context("loading the extra CA file"));
  return bundle + *extra;
}

std::string curl_text(CURLcode code, const Transfer& t) {
  std::string text = t.error[0] != '\0' ? t.error : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

void updater_http_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
  std::string h = host;
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return {};
  if (s == "http" && policy.allow_http_loopback && h == "127.0.0.1") return {};
  if (s == "http") return fail("refusing plain http for " + copy + ": the update needs https");
  return fail("unsupported URL scheme: " + copy);
}

Result<HttpResponse> http_get(const std::string& url, std::string_view accept,
                              const HttpLimits& limits, const TransportPolicy& policy) {
  updater_http_init();
  std::string ca_blob;
  if (!policy.extra_ca_file.empty()) {
    auto bundle = ca_bundle_with(policy.extra_ca_file);
    if (!bundle) return std::unexpected(bundle.error());
    ca_blob = std::move(*bundle);
  }
  // The same proxy as the engine's client would take, read once for this request and its
  // redirects; without it libcurl would read the variables itself, by rules of its own.
  const auto proxy = wrenpatch::http::ProxyChoice::from_environment();
  if (!proxy.usable()) return fail("request to " + url + " failed: invalid proxy url");
  std::unique_ptr<curl_slist, CurlDeleter> headers(
      curl_slist_append(nullptr, ("Accept: " + std::string(accept)).c_str()));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl || !headers) return fail("out of memory");

  const auto started = SteadyClock::now();
  auto timed_out = [&] {
    return fail("request to " + url + " timed out: no complete answer within " +
                duration_text(limits.deadline));
  };
  std::string target = url;
  for (int hop = 0;; ++hop) {
    if (auto allowed = check_transport(target, policy); !allowed)
      return std::unexpected(allowed.error());
    Transfer t;
    t.limit = limits.body_limit;
    t.curl = curl.get();
    t.stall_window = limits.stall_window;
    t.min_bytes_per_second = limits.min_bytes_per_second;
    t.stop = limits.stop;
    t.budget = limits.budget;
    t.started = started;
    t.progress = &limits.progress;
    CURL* c = curl.get();
    curl_easy_reset(c);
    CURLcode set = CURLE_OK;
    auto opt = [&](CURLoption option, auto value) {
      if (set == CURLE_OK) set = curl_easy_setopt(c, option, value);
    };
    opt(CURLOPT_ERRORBUFFER, t.error);
    opt(CURLOPT_URL, target.c_str());
    opt(CURLOPT_HTTPGET, 1L);
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_PROTOCOLS_STR, policy.allow_http_loopback ? "http,https" : "https");
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    opt(CURLOPT_HTTPHEADER, headers.get());
    opt(CURLOPT_USERAGENT, updater_user_agent().c_str());
    opt(CURLOPT_PROXY, proxy.url.c_str());
    opt(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    opt(CURLOPT_WRITEFUNCTION, &on_body);
    opt(CURLOPT_WRITEDATA, &t);
    opt(CURLOPT_NOPROGRESS, 0L);
    opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
    opt(CURLOPT_XFERINFODATA, &t);
    if (limits.deadline.count() > 0) {
      // What is left of the deadline for this hop.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limits.deadline - (SteadyClock::now() - started));
      if (left.count() <= 0) return timed_out();
      opt(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (!ca_blob.empty()) {
      curl_blob blob{ca_blob.data(), ca_blob.size(), CURL_BLOB_NOCOPY};
      opt(CURLOPT_CAINFO_BLOB, &blob);
    }
    if (set != CURLE_OK) return fail(std::string("libcurl: ") + curl_easy_strerror(set));

    CURLcode code = curl_easy_perform(c);
    if (t.too_big) {
      return fail("the response from " + target + " is larger than the limit of " +
                  std::to_string(limits.body_limit) + " bytes");
    }
    if (t.stopped) return fail("request to " + target + " stopped: the launcher is closing");
    if (!t.over_budget.empty()) {
      return fail("the download from " + target + " was given up: " + t.over_budget);
    }
    if (t.stalled) {
      return fail(
          "the download from " + target + " stalled: " +
          (limits.min_bytes_per_second == 0
               ? std::string("nothing")
               : "less than " + std::to_string(limits.min_bytes_per_second) + " bytes per second") +
          " received for " + duration_text(limits.stall_window));
    }
    if (code == CURLE_OPERATION_TIMEDOUT && limits.deadline.count() > 0) return timed_out();
    if (code != CURLE_OK) return fail("request to " + target + " failed: " + curl_text(code, t));

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status < 400 && location != nullptr) {
      if (hop == kMaxRedirects) return fail("request to " + url + " failed: too many redirects");
      target = location;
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
