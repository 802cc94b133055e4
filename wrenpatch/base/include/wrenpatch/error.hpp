// Errors of the patch engine: a chain of messages, outermost first.
//
// An operating-system failure becomes its system text once, where it enters the engine; every step
// above adds one outer message naming what it was doing ("fetching " + url). The chain is turned
// into text only at the edge (a command's rejection, the command-line tool's "error:" line).
// Values are plain data: copyable, movable, not shared between threads while being modified.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenpatch {

class Error {
 public:
  // What kind of failure the innermost message reports, for callers that treat kinds differently.
  // The kind survives every added context.
  enum class Kind : unsigned char {
    general,
    // The server answered, and the failure came while its body was being read (a body over the
    // limit, one that cannot be decoded, one that stopped arriving or ended early).
    body_read,
    // The server answered, but wrongly: an error status, or a body that is not the document
    // asked for. The player's connection works; the server (or what it serves) has a problem.
    bad_answer,
    // A chunk of the game could not be had from the content server after every attempt; the
    // chain says why. Set once the download gives up on the chunk, over whatever kind the last
    // attempt's failure had.
    chunk_download,
    // An update does not fit on the game folder's file system; the message, a whole sentence,
    // says how much more room it needs. Found before anything was written.
    disk_space,
    // A stop request (the launcher closing) ended the work at a safe point: `stopped()`.
    stopped,
    // A delta (a chunk made from chunks the player already has) that does not make its chunk: a
    // frame refused for its window or size, or one that does not decode against its bases. The
    // chunk is then fetched whole.
    bad_delta,
  };

  explicit Error(std::string message, Kind kind = Kind::general) : kind_(kind) {
    chain_.push_back(std::move(message));
  }

  // The text the operating system gives for an errno value (for example "No such file or
  // directory").
  static Error from_errno(int err);
  // Work ended by a stop request: "stopped", of the kind `Kind::stopped`.
  static Error stopped();
  // An HTTP answer refused for its error status: "http status: <status>", of the kind
  // `Kind::bad_answer`, with the status kept as `http_status()`.
  static Error from_http_status(int status);

  // Adds an outer message; the existing messages move one level in.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && { return std::move(context(std::move(outer))); }

  // Messages, outermost first. Never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& outermost() const { return chain_.front(); }
  const std::string& innermost() const { return chain_.back(); }
  // The whole chain joined by ": ".
  std::string to_string() const;

  Kind kind() const { return kind_; }
  Error& set_kind(Kind kind) & {
    kind_ = kind;
    return *this;
  }
  Error&& set_kind(Kind kind) && { return std::move(set_kind(kind)); }

  // The status of the HTTP answer the innermost message reports (see `from_http_status`), or 0
  // when it reports none. Like the kind, it survives every added context.
  int http_status() const { return http_status_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  Kind kind_ = Kind::general;
  int http_status_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace wrenpatch
