#include "s3_client.hpp"

#include <curl/curl.h>

#include <climits>
#include <optional>
#include <thread>

#include "platform/file.hpp"
#include "wrenpatch/http_curl.hpp"

namespace wrenpatch::upload::detail {

namespace {

// A listing page of 1,000 keys is about 300 KB; an error answer a few KB.
constexpr std::size_t kMaxAnswerBytes = 16 << 20;
// Give up on a connection that takes this long, or on a transfer that moves less than 1 KB/s for a
// minute (a PUT waits for the store to take the whole object before it answers).
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSeconds = 60;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The character references of XML text: the five named ones and &#N; / &#xN; (as UTF-8).
std::string xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t end = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    if (end == std::string_view::npos) {
      out += text[i];
      continue;
    }
    const std::string_view name = text.substr(i + 1, end - i - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool done = false;
    for (const auto& [entity, c] : kNamed) {
      if (name == entity) {
        out += c;
        done = true;
      }
    }
    if (!done && name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      unsigned long code = 0;
      bool valid = name.size() > (hex ? 2u : 1u);
      for (char c : name.substr(hex ? 2 : 1)) {
        const int digit = c >= '0' && c <= '9'               ? c - '0'
                          : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                          : -1;
        if (digit < 0 || code > 0x10ffff) valid = false;
        if (!valid) break;
        code = code * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
      }
      if (valid && code <= 0x10ffff) {
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xc0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
          out += static_cast<char>(0xe0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
          out += static_cast<char>(0xf0 | (code >> 18));
          out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (code & 0x3f));
        }
        done = true;
      }
    }
    if (!done) {
      out += text[i];
      continue;
    }
    i = end;
  }
  return out;
}

// Statuses and transfer failures that another attempt may get past.
bool retried_status(long status) { return status == 429 || status >= 500; }

bool retried_code(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::optional<std::string> xml_element(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = xml.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return xml_unescape(xml.substr(start + open.size(), end - start - open.size()));
}

Result<ListingPage> parse_listing(std::string_view xml) {
  if (xml.find("<ListBucketResult") == std::string_view::npos) {
    return fail("the answer is not a bucket listing");
  }
  ListingPage page;
  std::size_t at = 0;
  for (;;) {
    const std::size_t start = xml.find("<Contents>", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = xml.find("</Contents>", start);
    if (end == std::string_view::npos) return fail("the bucket listing ends inside an entry");
    const std::string_view entry = xml.substr(start, end - start);
    auto key = xml_element(entry, "Key");
    auto size = xml_element(entry, "Size");
    if (!key || !size || size->empty() || size->size() > 19 ||
        size->find_first_not_of("0123456789") != std::string::npos) {
      return fail("the bucket listing has an entry without a key or a size");
    }
    page.objects.push_back({std::move(*key), std::stoull(*size)});
    at = end;
  }
  if (xml_element(xml, "IsTruncated").value_or("false") == "true") {
    page.next_token = xml_element(xml, "NextContinuationToken").value_or("");
    if (page.next_token.empty()) {
      return fail("the bucket listing says it goes on but gives no continuation token");
    }
  }
  return page;
}

std::string error_answer_text(long status, std::string_view body) {
  std::string text = "HTTP " + std::to_string(status);
  if (auto code = xml_element(body, "Code"); code && !code->empty()) text += " " + *code;
  if (auto message = xml_element(body, "Message"); message && !message->empty()) {
    text += ": " + *message;
  }
  return text;
}

// What one request sends: its method, address and headers, and for a PUT the file read from
// `offset` on (libcurl rewinds it through the seek callback when it sends the body again).
struct S3Client::Request {
  enum class Method { get, put, remove };
  Method method = Method::get;
  std::string url;
  std::vector<std::string> headers;
  platform::File file;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::optional<Error> read_error;
  std::string answer;
  bool answer_too_long = false;
};

S3Client::S3Client(const ClientSettings& settings)
    : settings_(settings), curl_(curl_easy_init()), random_(std::random_device{}()) {}

S3Client::~S3Client() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

namespace {

std::size_t write_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (answer->size() + n > kMaxAnswerBytes) return 0;  // CURLE_WRITE_ERROR
  answer->append(data, n);
  return n;
}

}  // namespace

S3Client::Attempt S3Client::perform(Request& request) {
  CURL* curl = static_cast<CURL*>(curl_);
  Attempt attempt;
  if (curl == nullptr) {
    attempt.error = Error("could not set up an HTTP request");
    return attempt;
  }
  curl_easy_reset(curl);
  request.offset = 0;
  request.answer.clear();
  request.read_error.reset();
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  const std::string sigv4 = "aws:amz:" + settings_.region + ":s3";

  struct Callbacks {
    static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* user) {
      auto* r = static_cast<Request*>(user);
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size * count, r->size - r->offset));
      if (want == 0) return 0;
      auto n = r->file.read_full_at(buffer, want, r->offset);
      if (!n || *n != want) {
        r->read_error = n ? Error("the file became shorter while it was sent") : n.error();
        return CURL_READFUNC_ABORT;
      }
      r->offset += want;
      return want;
    }
    static int seek(void* user, curl_off_t offset, int origin) {
      auto* r = static_cast<Request*>(user);
      if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > r->size) {
        return CURL_SEEKFUNC_CANTSEEK;
      }
      r->offset = static_cast<std::uint64_t>(offset);
      return CURL_SEEKFUNC_OK;
    }
  };

  http::Options options(curl);
  options.request(request.url.c_str(), error_buffer, settings_.proxy)
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs)
      .set(CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes)
      .set(CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds)
      .set(CURLOPT_AWS_SIGV4, sigv4.c_str())
      .set(CURLOPT_USERNAME, settings_.credentials.access_key.c_str())
      .set(CURLOPT_PASSWORD, settings_.credentials.secret_key.c_str())
      .set(CURLOPT_HTTPHEADER, headers)
      .set(CURLOPT_WRITEFUNCTION, &write_answer)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&request.answer));
  if (request.method == Request::Method::remove) options.set(CURLOPT_CUSTOMREQUEST, "DELETE");
  if (request.method == Request::Method::put) {
    options.set(CURLOPT_UPLOAD, 1L)
        .set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.size))
        .set(CURLOPT_READFUNCTION, &Callbacks::read)
        .set(CURLOPT_READDATA, static_cast<void*>(&request))
        .set(CURLOPT_SEEKFUNCTION, &Callbacks::seek)
        .set(CURLOPT_SEEKDATA, static_cast<void*>(&request));
  }
  if (!options.ok()) {
    curl_slist_free_all(headers);
    attempt.error = Error("could not set up an HTTP request: " +
                          std::string(curl_easy_strerror(options.result())));
    return attempt;
  }
  if (settings_.requests != nullptr) settings_.requests->fetch_add(1);
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  // The handle keeps pointers to this call's buffers: none of them may be used after it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (code != CURLE_OK) {
    if (request.read_error) {
      attempt.error = std::move(*request.read_error).context("reading the file");
    } else if (code == CURLE_WRITE_ERROR) {
      attempt.error = Error("the answer is longer than " + std::to_string(kMaxAnswerBytes >> 20) +
                            " MiB");
    } else {
      attempt.error = Error(http::error_text(code, error_buffer));
    }
    attempt.status = 0;
    attempt.retry = !request.read_error && retried_code(code);
    return attempt;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  attempt.status = status;
  attempt.body = std::move(request.answer);
  return attempt;
}

Result<std::string> S3Client::with_retries(Request& request) {
  const int tries = std::max(1, settings_.retry.tries);
  std::string last;
  for (int attempt = 1;; ++attempt) {
    Attempt answer = perform(request);
    bool again = false;
    if (answer.status == 0) {
      last = answer.error.to_string();
      again = answer.retry;
      if (!again) return std::unexpected(std::move(answer.error));
    } else if (answer.status >= 200 && answer.status < 300) {
      return std::move(answer.body);
    } else {
      last = error_answer_text(answer.status, answer.body);
      again = retried_status(answer.status);
      if (!again) return std::unexpected(Error(last));
    }
    if (attempt >= tries) {
      return std::unexpected(Error("gave up after " + std::to_string(tries) + " tries: " + last));
    }
    if (settings_.stop != nullptr && settings_.stop->load()) return std::unexpected(Error(last));
    const double scale = std::uniform_real_distribution<double>(0.75, 1.25)(random_);
    const auto wait = std::chrono::duration<double, std::milli>(
        static_cast<double>(settings_.retry.first_wait.count()) *
        static_cast<double>(1ull << std::min(attempt - 1, 20)) * scale);
    std::this_thread::sleep_for(wait);
  }
}

// The headers every request carries (the payload is not signed).
S3Client::Request S3Client::signed_request(std::string url) {
  Request request;
  request.url = std::move(url);
  request.headers.push_back("x-amz-content-sha256: UNSIGNED-PAYLOAD");
  if (!settings_.credentials.session_token.empty()) {
    request.headers.push_back("x-amz-security-token: " + settings_.credentials.session_token);
  }
  return request;
}

Result<ListingPage> S3Client::list(const std::string& bucket, const std::string& prefix,
                                   const std::string& token) {
  // Signed as written: the parameters sorted by name, each value encoded.
  std::string url = settings_.endpoint + "/" + percent_encode(bucket, false) + "?";
  if (!token.empty()) url += "continuation-token=" + percent_encode(token, false) + "&";
  url += "list-type=2&prefix=" + percent_encode(prefix, false);
  Request request = signed_request(std::move(url));
  auto body = with_retries(request);
  if (!body) return std::unexpected(std::move(body.error()));
  return parse_listing(*body);
}

Status S3Client::put(const std::string& bucket, const std::string& key,
                     const std::filesystem::path& path, std::uint64_t size,
                     const ObjectClass& object) {
  Request request = signed_request(settings_.endpoint + "/" + percent_encode(bucket, false) + "/" +
                                   percent_encode(key, true));
  request.method = Request::Method::put;
  request.size = size;
  request.headers.push_back("Content-Type: " + std::string(object.content_type));
  request.headers.push_back("Cache-Control: " + std::string(object.cache_control));
  if (!object.content_encoding.empty()) {
    request.headers.push_back("Content-Encoding: " + std::string(object.content_encoding));
  }
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()).context("opening " + path.string()));
  request.file = std::move(*file);
  auto sent = with_retries(request);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

Status S3Client::remove(const std::string& bucket, const std::string& key) {
  Request request = signed_request(settings_.endpoint + "/" + percent_encode(bucket, false) + "/" +
                                   percent_encode(key, true));
  request.method = Request::Method::remove;
  auto removed = with_retries(request);
  if (!removed && removed.error().innermost().starts_with("HTTP 404")) return {};
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

}  // namespace wrenpatch::upload::detail
