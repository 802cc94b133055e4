// The few S3 calls an upload makes (a listing page, a PUT of a file), signed by libcurl with AWS
// Signature Version 4, each retried as the RetryPolicy says.
//
// One S3Client holds one libcurl handle, reused for every request (one kept-alive connection), and
// is used by one thread at a time. The credentials live only in the client's memory: no error text
// or other output names them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "upload.hpp"
#include "wrenpatch/error.hpp"
#include "wrenpatch/http_proxy.hpp"

namespace wrenpatch::upload::detail {

// The percent-encoding of RFC 3986: every byte but A-Z a-z 0-9 - . _ ~ as %XX (uppercase hex),
// and, with `keep_slash`, '/' as itself (an object key in a path).
std::string percent_encode(std::string_view text, bool keep_slash);

// The text of the first <tag>…</tag> in `xml`, its character references undone, or nothing.
std::optional<std::string> xml_element(std::string_view xml, std::string_view tag);

// One page of a bucket listing (ListObjectsV2).
struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
};
struct ListingPage {
  std::vector<ListedObject> objects;
  std::string next_token;  // empty on the last page
};
Result<ListingPage> parse_listing(std::string_view xml);

// "HTTP 403 SignatureDoesNotMatch: <the answer's message>": an error answer for a person, from
// its status and S3's <Error> body (its Code and Message only; either may be missing).
std::string error_answer_text(long status, std::string_view body);

struct ClientSettings {
  std::string endpoint;  // "scheme://host[:port]", checked by the caller
  std::string region;
  Credentials credentials;
  RetryPolicy retry;
  http::ProxyChoice proxy;
  std::atomic<std::uint64_t>* requests = nullptr;  // counts every attempt
  const std::atomic<bool>* stop = nullptr;         // set: no further attempt is made
};

class S3Client {
 public:
  explicit S3Client(const ClientSettings& settings);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // One page of the keys under `prefix`, from `token` (empty: the first page).
  Result<ListingPage> list(const std::string& bucket, const std::string& prefix,
                           const std::string& token);
  // Sends the file at `path` (`size` bytes) as `key`.
  Status put(const std::string& bucket, const std::string& key, const std::filesystem::path& path,
             std::uint64_t size, const ObjectClass& object);
  // Removes `key`; one that is not there counts as removed.
  Status remove(const std::string& bucket, const std::string& key);

 private:
  struct Request;
  Request signed_request(std::string url);
  struct Attempt {
    long status = 0;  // 0: no answer
    std::string body;
    Error error{""};     // when status is 0
    bool retry = false;  // when status is 0: another attempt may succeed
  };
  Attempt perform(Request& request);
  Result<std::string> with_retries(Request& request);

  const ClientSettings& settings_;
  void* curl_ = nullptr;
  std::mt19937 random_;
};

}  // namespace wrenpatch::upload::detail
