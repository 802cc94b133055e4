/*
 * Turns the environment's proxy settings into a ProxyChoice, with libcurl's own URL parser judging
 * what is an address. from_environment hands each non-empty variable to usable_proxy, which gives
 * back the URL to use or nothing, until one is usable. The text as set is kept apart from the URL,
 * so text without a URL marks a broken setting.
 */
#include "wrenpatch/http_proxy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace wrenpatch::http {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::optional<std::string> usable_proxy(const std::string& text) {
  std::string url = text.find("://") == std::string::npos ? "http://" + text : text;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  // The flag stops the parser from refusing schemes it has no transfer for, such as socks5; the
  // list below decides instead.
  bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  ok = ok && curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0';
  if (ok) {
    std::string name(scheme);
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                                 "socks4a", "socks5", "socks5h"};
    ok = std::ranges::find(kSchemes, name) != kSchemes.end();
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  if (!ok) return std::nullopt;
  return url;
}

ProxyChoice ProxyChoice::from_environment() {
  ProxyChoice choice;
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    std::string value = env(name);
    if (value.empty()) continue;
    if (auto url = usable_proxy(value)) {
      choice.configured = std::move(value);
      choice.url = std::move(*url);
      break;
    }
    // Only the first unusable text is kept; a usable variable later in the list still replaces it.
    if (choice.configured.empty()) choice.configured = std::move(value);
  }
  choice.no_proxy = env("NO_PROXY");
  if (choice.no_proxy.empty()) choice.no_proxy = env("no_proxy");
  return choice;
}

}  // namespace wrenpatch::http
