// The updater's HTTP client on libcurl: one GET, redirects followed by hand so that every hop is
// held to the transport rules, the body kept in memory up to a bound.
// Each call uses its own handle; calls may run on several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "wrenpatch/error.hpp"
#include "wrenpatch/http_rules.hpp"

namespace launcher::updater {

// What the transport accepts besides https with the system's certificate store. Both relaxations
// exist for test builds and for the studio's tool; a released launcher keeps the defaults.
struct TransportPolicy {
  // Plain http to this machine (127.0.0.1, localhost or [::1]: wrenpatch::http::is_loopback_http,
  // the engine's rule too).
  bool allow_http_loopback = false;
  std::string extra_ca_file;         // one more trusted CA certificate file (PEM), or ""
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;  // reserved once from Content-Length when the server sends it
  std::string_view text() const {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
  }
};

// The time budget of a download (see wrenpatch/http_rules.hpp), the one both HTTP clients share.
using TimeBudget = wrenpatch::http::TimeBudget;

// Where a download stands, told now and then while it runs.
struct TransferProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;  // the Content-Length, or 0 when the server did not send one
  // What is left of the time budget (none without a budget).
  std::optional<std::chrono::milliseconds> time_left;
};

// How long and how much one request may take. A zero duration sets no limit.
struct HttpLimits {
  std::uint64_t body_limit = 0;  // largest body kept, in bytes
  // The whole request, redirects included, from the first connection attempt to the last byte.
  std::chrono::milliseconds deadline{0};
  // The stall rule: fewer than `min_bytes_per_second` bytes per second over any `stall_window`
  // (connecting included) fails the request. With a rate of 0 only a window without any byte does.
  std::chrono::milliseconds stall_window{0};
  std::uint64_t min_bytes_per_second = 0;
  TimeBudget budget;
  // A requested stop ends the request at once with an error.
  std::stop_token stop;
  // Called on the requesting thread while the body arrives, at most about four times a second,
  // and once more when it is complete. Not called for the bodies of redirects.
  std::function<void(const TransferProgress&)> progress;
};

// The User-Agent sent with every request ("wren-updater/<version>").
const std::string& updater_user_agent();

// Fails when `url` is not one the policy allows (https; plain http only to this machine when
// allowed). Calls no libcurl set-up of its own: http_get does that.
wrenpatch::Status check_transport(std::string_view url, const TransportPolicy& policy);

// GET `url` with the given Accept header, following at most 10 redirects (each checked with
// check_transport). Any status is returned as a response; transport failures, a refused URL, a
// body over `limits.body_limit` bytes, a passed deadline, a stall, a spent time budget and a stop
// are errors (the texts say which: "… timed out: …", "… stalled: …", "… was given up: …",
// "… stopped: …").
wrenpatch::Result<HttpResponse> http_get(const std::string& url, std::string_view accept,
                                         const HttpLimits& limits, const TransportPolicy& policy);

// The standard reason phrase of an HTTP status code, or "" for a code without one.
std::string_view reason_phrase(long status);

// The one text for a request answered with a status outside 200 to 299, the same for every request
// the updater makes: "<request> request failed with status: <code> <reason phrase>", with
// "<unknown status code>" for a code without a reason phrase ("Download" and 404 give
// "Download request failed with status: 404 Not Found").
std::string failed_status_text(std::string_view request, long status);

}  // namespace launcher::updater
