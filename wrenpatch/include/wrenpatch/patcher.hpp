// The content-server client: one `Patcher` per command, owning the game folder, the content base
// URLs (one or several mirrors of one store) and the HTTP client settings.
//
// Thread-safety: after construction a Patcher's settings are read-only (all but the speed limit it
// shares, which may change at any time: rate_limit.hpp); `get` and the other requests may be
// called from several threads at once (each thread uses its own connection, kept for reuse by
// that thread). What it learns about its mirrors is shared by all threads (atomics).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wrenpatch/clock.hpp"
#include "store_limits.hpp"
#include "wrenpatch/error.hpp"
#include "wrenpatch/http_proxy.hpp"
#include "wrenpatch/http_rules.hpp"
#include "wrenpatch/rate_limit.hpp"
#include "wrenpatch/release_signature.hpp"

namespace wrenpatch {

// The largest response body either request accepts (the store's limit, store_limits.hpp).
inline constexpr std::uint64_t kBodyLimit = store_limits::kBodyLimit;

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The validators of a copy of an object fetched before: its ETag and Last-Modified as the server
// sent them ("" for one it did not send).
struct Validators {
  std::string etag;
  std::string last_modified;
  bool empty() const { return etag.empty() && last_modified.empty(); }
};

// The answer to `Patcher::get_if_changed`.
struct ConditionalAnswer {
  // Status 304: the copy that the validators sent belong to is still the object.
  bool not_modified = false;
  // The whole (gzip-decoded) body of a status 200; empty for a 304.
  std::string body;
  // The validators of this answer (a 304 may repeat or renew them).
  Validators validators;
};

// Bounds on every request's waits. A content server that is unreachable, or that accepts a
// connection and then answers nothing or next to nothing, must not hold the launcher's "Checking
// for updates" (or an update) for minutes: each request fails within about half a minute of the
// last progress, which the launcher reports as offline. A slow but moving link is never cut.

// Resolving the name, connecting and the TLS handshake (and a proxy's tunnel) together. A server
// that has not completed a connection by then is as good as unreachable.
inline constexpr std::chrono::milliseconds kConnectTimeout{15'000};
// Once a request is out on an established connection, a transfer that receives no byte at all for
// this long fails with "body data reading stalled": a peer that keeps a connection open and sends
// nothing.
inline constexpr std::chrono::milliseconds kStallTimeout{30'000};
// A transfer that, once a request is out, receives fewer than kLowSpeedBytesPerSecond on average
// over kLowSpeedWindow (headers and body bytes as they travel) fails with "body data arriving too
// slowly": a trickle of a few bytes a second keeps a connection alive but would take hours to
// deliver a manifest. 1 KiB/s is far below any link that can install a game, so a slow link
// (tens of KiB/s) always passes.
inline constexpr std::uint64_t kLowSpeedBytesPerSecond = 1024;
inline constexpr std::chrono::milliseconds kLowSpeedWindow{30'000};

// A mirror whose request failed is avoided this long, twice as long after each further failure in
// a row up to kMirrorAvoidMax; then one request tries it again (see `Patcher::get_object`).
inline constexpr std::chrono::milliseconds kMirrorAvoid{30'000};
inline constexpr std::chrono::milliseconds kMirrorAvoidMax{240'000};

// Which mirrors may answer a request for a store path.
enum class MirrorChoice {
  any,         // any of them, the best first: whatever is verified (or only used as a hint)
  first_only,  // the first alone: the manifest of a store whose releases are not signed
};

namespace detail {
class Mirrors;
}  // namespace detail

struct PatcherOptions {
  // Clock for time stamps, retry pauses, the stall and low-speed bounds below and the waits of the
  // speed limit; null means the real one. (The connect time-out is libcurl's own and always runs
  // on real time.) A limit needs a clock whose steady reading moves on while a thread sleeps.
  const Clock* clock = nullptr;
  // The bounds above; tests shorten them. Zero or less turns a bound off.
  std::chrono::milliseconds stall_timeout = kStallTimeout;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::uint64_t low_speed_bytes_per_second = kLowSpeedBytesPerSecond;
  std::chrono::milliseconds low_speed_window = kLowSpeedWindow;
  // How long a mirror that failed is avoided, and the most that grows to (see kMirrorAvoid). Zero
  // or less: never avoided.
  std::chrono::milliseconds mirror_avoid = kMirrorAvoid;
  std::chrono::milliseconds mirror_avoid_max = kMirrorAvoidMax;
  // Asks long engine work to end early (the launcher's window closed). Once a stop is requested,
  // work ends at its next safe point with the error "stopped" (`Error::stopped()`, of the kind
  // `Error::Kind::stopped`): a request in flight is abandoned within about a second, and hashing,
  // copying chunks, verifying and moving files end between files, chunks or pieces of a file. An
  // update's marker and staged files stay, so the next update resumes, exactly as after a crash.
  std::stop_token stop{};
  // The studio's content key: the Base64 form of a minisign public-key file. When set, every
  // manifest is verified against its signature before it is read (see release_signature.hpp);
  // empty, nothing is fetched or verified.
  std::string content_pubkey{};
  // The game and the line of its releases that this client is for: with a key, a release whose
  // signature names another product or channel (or none) is refused. Unused without a key.
  std::string content_product{kDefaultProduct};
  std::string content_channel{kDefaultChannel};
  // The download speed limit that every request of this Patcher keeps to, together with whatever
  // else shares it; null (or a limit of 0) is no limit. It may be changed at any time (see
  // rate_limit.hpp). A transfer that waits for the limit is not held to the stall and slow-transfer
  // bounds for that wait, and a stop request still ends it within about a second.
  std::shared_ptr<RateLimit> rate_limit{};
};

// Whether `url` is plain http to this machine (127.0.0.1, localhost or [::1], any port): the only
// plain-http content address that a launcher should accept, for local tests. The HTTP set-up's
// rule, the launcher updater's too.
using http::is_loopback_http;

// The protocols a request may be redirected to: "https" alone when the content base or the
// request's own address is https (a redirect never downgrades a secure transfer to plain http,
// which would let anyone on the path swap the game's files), otherwise "http,https".
std::string_view allowed_redirect_protocols(std::string_view base_url, std::string_view url);

// Process-wide HTTP set-up (the HTTP set-up's); call once before any thread uses a Patcher
// (idempotent).
using http::global_http_init;

class Patcher {
 public:
  // Removes every trailing '/' from `base_url` and reads the proxy variables from the environment.
  // Cannot fail: an unusable proxy shows up as "invalid proxy url" on the first request.
  Patcher(std::filesystem::path game_dir, std::string_view base_url, PatcherOptions options = {});
  // Several mirrors of one store, in order of preference (each as above; at least one).
  Patcher(std::filesystem::path game_dir, std::vector<std::string> base_urls,
          PatcherOptions options = {});

  const std::filesystem::path& game_dir() const { return game_dir_; }
  // The first (preferred) mirror's base URL, and all of them in order of preference.
  const std::string& base_url() const { return base_url_; }
  const std::vector<std::string>& base_urls() const { return base_urls_; }
  // Where every request for a store path picks its mirror (engine internal, src/mirrors.hpp).
  const detail::Mirrors& mirrors() const { return *mirrors_; }
  const Clock& clock() const { return *clock_; }
  const std::stop_token& stop() const { return stop_; }
  // The speed limit of the options (null when there is none).
  const std::shared_ptr<RateLimit>& rate_limit() const { return rate_limit_; }
  // The content key of the options ("" when releases are not verified).
  const std::string& content_pubkey() const { return content_pubkey_; }
  // The product and channel of the options.
  const std::string& content_product() const { return content_product_; }
  const std::string& content_channel() const { return content_channel_; }

  // GETs `url` with the query parameters appended ("?" first, then "&"), following at most 10
  // redirects (only to https when `allowed_redirect_protocols` says so), within the bounds of the
  // options, and returns the whole (gzip-decoded) body. Fails on status >= 400
  // ("http status: 404", `Error::from_http_status`: of the kind `Error::Kind::bad_answer`, the
  // status kept as `Error::http_status()`), on a body over `body_limit` bytes (also `bad_answer`:
  // the server answered, wrongly), and on any transport failure, with the texts of the client's
  // failure table. Any other failure that came while the body of a successful answer was being read
  // has the kind `Error::Kind::body_read`. Retries nothing. Setting `*cancel` (from any thread), or
  // a stop request, abandons the transfer within about a second, as "stopped" (`Error::stopped()`).
  Result<std::string> get(const std::string& url, const QueryParams& query,
                          std::uint64_t body_limit,
                          const std::atomic<bool>* cancel = nullptr) const;

  // `get`, conditional on the copy whose `kept` validators are given: the request carries
  // If-None-Match when the copy has an ETag (never If-Modified-Since: Last-Modified counts whole
  // seconds, too coarse for a manifest that may be replaced within one), and a status 304 is
  // then an answer (`not_modified`, no body) rather than a failure. With empty `kept` this is `get`
  // that also hands back the answer's validators (a 304 then fails, as for `get`). Validators that
  // hold a control character are not sent. Fails as `get` does otherwise.
  Result<ConditionalAnswer> get_if_changed(const std::string& url, const QueryParams& query,
                                           std::uint64_t body_limit,
                                           const Validators& kept) const;

  // GETs bytes [first, first + length) of `url` with a range request, handing the body to `sink`
  // piece by piece as it arrives; a false return from `sink` stops the transfer ("stopped").
  // Nothing is offered but the identity encoding. Fails unless the answer is exactly that range
  // (status 206 and a matching Content-Range; a server that sends the whole object or another
  // range is stopped at its first byte, "the server did not answer with the range asked for"),
  // and `length` is the body limit (a longer body is stopped at the piece that would pass it, and
  // that piece is not handed on): both of the kind `Error::Kind::bad_answer`. Fails with the texts
  // of `get` for everything else. Retries nothing.
  Status get_range(const std::string& url, std::uint64_t first, std::uint64_t length,
                   const std::function<bool(std::string_view)>& sink) const;

  // GETs `url` for an object's bytes from `from` on, handing the body to `sink` piece by piece as
  // it arrives, each with its position in the object; a false return from `sink` stops the
  // transfer ("stopped"). With `from` 0 this is `get` without the whole body in memory. With
  // `from` > 0 the request asks for the range `bytes=<from>-` and offers no encoding: an answer of
  // status 206 whose Content-Range starts at `from` continues the object there; an answer of
  // status 200 (a server that ignores ranges) is the whole object, its first piece at position 0.
  // False, with nothing handed to `sink`, when the server cannot give that range (status 416, or
  // a 206 for another range or in an encoding). The body may not reach past `body_limit` bytes of
  // the object. Fails with the texts of `get` otherwise; a failure after pieces were handed on
  // leaves them valid as the object's bytes up to where they ended. Retries nothing.
  Result<bool> get_from(const std::string& url, std::uint64_t from, std::uint64_t body_limit,
                        const std::function<bool(std::uint64_t, std::string_view)>& sink) const;

  // GETs the store path (relative to a base URL, "<platform>/latest.json" say) as `get` does, from
  // the mirrors `choice` allows, the best first: each failure (no connection, a time-out, the
  // stall or slow-transfer rule, an error status, a body over the limit) moves on to the next
  // mirror and has the failed one avoided for a while, except a 404 (the document is not there,
  // which says nothing about the mirror's other files). A stop request ends it at once, as
  // "stopped". With one mirror, its failure exactly as `get` gives it; with several, the failures
  // of all, each named by its URL (see `where` for the message to put before it). `answered_by`,
  // when given, receives the URL of the mirror that answered.
  Result<std::string> get_object(std::string_view path, const QueryParams& query,
                                 std::uint64_t body_limit,
                                 MirrorChoice choice = MirrorChoice::any,
                                 const std::atomic<bool>* cancel = nullptr,
                                 std::string* answered_by = nullptr) const;
  // What an error about the store path names: its URL when one mirror may answer it, else
  // "<path> from <n> mirrors".
  std::string where(std::string_view path, MirrorChoice choice = MirrorChoice::any) const;

  // base_url + "/chunks/" + first two characters of the hash + "/" + hash.
  std::string chunk_url(std::string_view hash) const;

  // The proxy chosen from the environment ("" for none) and the hosts that go direct.
  const std::string& proxy() const { return proxy_.configured; }
  const std::string& no_proxy() const { return proxy_.no_proxy; }

 private:
  std::filesystem::path game_dir_;
  std::vector<std::string> base_urls_;
  std::string base_url_;
  const Clock* clock_;
  std::chrono::milliseconds stall_timeout_;
  std::chrono::milliseconds connect_timeout_;
  std::uint64_t low_speed_bytes_per_second_;
  std::chrono::milliseconds low_speed_window_;
  std::stop_token stop_;
  std::shared_ptr<RateLimit> rate_limit_;
  std::string content_pubkey_;
  std::string content_product_;
  std::string content_channel_;
  http::ProxyChoice proxy_;
  std::shared_ptr<const detail::Mirrors> mirrors_;
};

}  // namespace wrenpatch
