// The content-server client: one `Patcher` per command, owning the game folder, the content base
// URL and the HTTP client settings.
//
// Thread-safety: after construction a Patcher is read-only; `get` may be called from several
// threads at once (each thread uses its own connection, kept for reuse by that thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wrenpatch/clock.hpp"
#include "wrenpatch/error.hpp"

namespace wrenpatch {

// The largest response body either request accepts.
inline constexpr std::uint64_t kBodyLimit = 64ull << 20;

using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct PatcherOptions {
  // Clock for time stamps and retry pauses; null means the real one.
  const Clock* clock = nullptr;
  // The client has no time-outs: resolving, connecting, sending and receiving wait as long as the
  // connection stays open. One rule is added on purpose, since a peer that keeps a connection open
  // and sends nothing would otherwise hang an update for ever: once a request is out on an
  // established connection, a transfer that receives no byte at all for this long fails with
  // "body data reading stalled". Connecting itself stays untimed.
  std::chrono::milliseconds stall_timeout{60'000};
  // Asks long engine work to end early (the launcher's window closed). Once a stop is requested,
  // work ends at its next safe point (between files and between chunks) with the error "stopped";
  // an update's marker and staged files stay, so the next update resumes.
  std::stop_token stop;
};

// Process-wide HTTP set-up; call once before any thread uses a Patcher (idempotent).
void global_http_init();

class Patcher {
 public:
  // Removes every trailing '/' from `base_url` and reads the proxy variables from the environment.
  // Cannot fail: an unusable proxy shows up as "invalid proxy url" on the first request.
  Patcher(std::filesystem::path game_dir, std::string_view base_url, PatcherOptions options = {});

  const std::filesystem::path& game_dir() const { return game_dir_; }
  const std::string& base_url() const { return base_url_; }
  const Clock& clock() const { return *clock_; }
  const std::stop_token& stop() const { return stop_; }

  // GETs `url` with the query parameters appended ("?" first, then "&"), following at most 10
  // redirects, and returns the whole (gzip-decoded) body. Fails on status >= 400
  // ("http status: 404"), on a body over `body_limit` bytes, and on any transport failure, with
  // the texts of the client's failure table. A failure that came while the body of a successful
  // answer was being read has the kind `Error::Kind::body_read`. Retries nothing. Setting
  // `*cancel` (from any thread) abandons the transfer within about a second, as "stopped".
  Result<std::string> get(const std::string& url, const QueryParams& query,
                          std::uint64_t body_limit,
                          const std::atomic<bool>* cancel = nullptr) const;

  // GETs bytes [first, first + length) of `url` with a range request, handing the body to `sink`
  // piece by piece as it arrives; a false return from `sink` stops the transfer ("stopped").
  // Nothing is offered but the identity encoding. Fails unless the answer is exactly that range
  // (status 206 and a matching Content-Range; a server that sends the whole object is stopped at
  // its first byte), and with the texts of `get` for everything else. Retries nothing.
  Status get_range(const std::string& url, std::uint64_t first, std::uint64_t length,
                   const std::function<bool(std::string_view)>& sink) const;

  // base_url + "/chunks/" + first two characters of the hash + "/" + hash.
  std::string chunk_url(std::string_view hash) const;

  // The proxy chosen from the environment ("" for none) and the hosts that go direct.
  const std::string& proxy() const { return proxy_; }
  const std::string& no_proxy() const { return no_proxy_; }

 private:
  std::filesystem::path game_dir_;
  std::string base_url_;
  const Clock* clock_;
  std::chrono::milliseconds stall_timeout_;
  std::stop_token stop_;
  std::string proxy_;
  std::string no_proxy_;
};

}  // namespace wrenpatch
