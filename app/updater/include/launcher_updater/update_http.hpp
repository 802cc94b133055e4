// The updater's HTTP client on libcurl: one GET, redirects followed by hand so that every hop is
// held to the transport rules, the body kept in memory up to a bound.
// Each call uses its own handle; calls may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"

namespace launcher::updater {

// What the transport accepts besides https with the system's certificate store. Both relaxations
// exist for test builds and for the studio's tool; a released launcher keeps the defaults.
struct TransportPolicy {
  bool allow_http_loopback = false;  // plain http to 127.0.0.1
  std::string extra_ca_file;         // one more trusted CA certificate file (PEM), or ""
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Calls curl_global_init once; every entry point below calls it itself.
void updater_http_init();

// The User-Agent sent with every request ("wren-updater/<version>").
const std::string& updater_user_agent();

// Fails when `url` is not one the policy allows (https; http only to 127.0.0.1 when allowed).
wrenpatch::Status check_transport(std::string_view url, const TransportPolicy& policy);

// GET `url` with the given Accept header, following at most 10 redirects (each checked with
// check_transport). Any status is returned as a response; transport failures, a refused URL and a
// body over `body_limit` bytes are errors.
wrenpatch::Result<HttpResponse> http_get(const std::string& url, std::string_view accept,
                                         std::uint64_t body_limit, const TransportPolicy& policy);

// The standard reason phrase of an HTTP status code, or "" for a code without one.
std::string_view reason_phrase(long status);

}  // namespace launcher::updater
