#include "wrenpatch/http_curl.hpp"

#include <cctype>
#include <string_view>

namespace wrenpatch::http {

Options& Options::request(const char* url, char* error_buffer, const ProxyChoice& proxy) {
  return set(CURLOPT_ERRORBUFFER, error_buffer)
      .set(CURLOPT_URL, url)
      .set(CURLOPT_HTTPGET, 1L)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_PROXY, proxy.url.c_str())
      .set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
}

Options& Options::progress(curl_xferinfo_callback callback, void* data) {
  return set(CURLOPT_XFERINFOFUNCTION, callback)
      .set(CURLOPT_XFERINFODATA, data)
      .set(CURLOPT_NOPROGRESS, 0L);
}

std::string error_text(CURLcode code, const char* error_buffer) {
  std::string_view text = error_buffer != nullptr ? error_buffer : "";
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return std::string(text.empty() ? std::string_view(curl_easy_strerror(code)) : text);
}

}  // namespace wrenpatch::http
