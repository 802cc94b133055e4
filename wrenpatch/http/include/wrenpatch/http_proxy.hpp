// The proxy of an HTTP client, chosen from the environment the same way by both of the launcher's
// clients (the engine's and the launcher updater's), so that a player behind a proxy reaches the
// content server and the launcher's update endpoint alike.
//
// The variables are read once, when a client is made: the first of ALL_PROXY, all_proxy,
// HTTPS_PROXY, https_proxy, HTTP_PROXY and http_proxy that names a usable proxy; failing that the
// first one that is set at all, so that a broken setting is reported ("invalid proxy url") instead
// of silently going direct. NO_PROXY (or no_proxy) lists the hosts that go direct.
//
// A client sets both CURLOPT_PROXY (`url`) and CURLOPT_NOPROXY (`no_proxy`) on every request, even
// when empty, so that libcurl reads no variables of its own.
#pragma once

#include <optional>
#include <string>

namespace wrenpatch::http {

struct ProxyChoice {
  std::string configured;  // the variable's text; empty for none
  std::string url;         // as libcurl takes it; empty when going direct or when unusable
  std::string no_proxy;

  // False when a proxy is configured that no request can go through.
  bool usable() const { return configured.empty() || !url.empty(); }

  static ProxyChoice from_environment();
};

// The proxy URL as libcurl should see it (a bare "host:port" means plain HTTP), or nothing when the
// text is not a proxy address that libcurl can use.
std::optional<std::string> usable_proxy(const std::string& text);

}  // namespace wrenpatch::http
