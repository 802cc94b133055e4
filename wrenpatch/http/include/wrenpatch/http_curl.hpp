// The libcurl side that both HTTP clients share, for their sources only: no header of the engine
// or of the updater includes this one, so libcurl's types stay out of what the rest of the
// launcher sees.
//
// A client sets a request's options through one `Options`, which checks each value's type (libcurl
// reads its options as variadic arguments: an `int` where it reads a `long` is undefined) and keeps
// the first failure, so that one check after the last option covers them all.
#pragma once

#include <curl/curl.h>

#include <string>
#include <type_traits>

#include "wrenpatch/http_proxy.hpp"

namespace wrenpatch::http {

class Options {
 public:
  explicit Options(CURL* curl) : curl_(curl) {}

  // Does nothing once an option has failed.
  template <class T>
  Options& set(CURLoption option, T value) {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> ||
                      std::is_pointer_v<T> || std::is_null_pointer_v<T>,
                  "libcurl takes a long, a curl_off_t or a pointer");
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(curl_, option, value);
    return *this;
  }

  // What every request of both clients starts with: a GET of `url` without signals (the clients
  // run on many threads), libcurl's error text written to `error_buffer`
  // (CURL_ERROR_SIZE bytes), and the proxy. Both proxy options are set even when empty, so that
  // libcurl reads no proxy variables of its own.
  Options& request(const char* url, char* error_buffer, const ProxyChoice& proxy);

  // Turns on the transfer callback, which libcurl calls often while data moves and about once a
  // second while nothing does: where a client applies its stall, speed and time rules and its
  // stop requests.
  Options& progress(curl_xferinfo_callback callback, void* data);

  CURLcode result() const { return result_; }
  bool ok() const { return result_ == CURLE_OK; }

 private:
  CURL* curl_;
  CURLcode result_ = CURLE_OK;
};

// The text of a failed transfer: libcurl's message in the error buffer when it wrote one (without
// the white space around it), otherwise the code's own text.
std::string error_text(CURLcode code, const char* error_buffer);

}  // namespace wrenpatch::http
