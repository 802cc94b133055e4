// Copying a content store to S3-compatible object storage, in the order that keeps every client
// safe while it happens.
//
// `upload` lists what the bucket already holds under the prefix (one paged listing, not one
// request per object) and sends the rest of the store: first every content-named object (chunks,
// packs and each platform's releases/ folder), which never changes once written and is sent only
// when the bucket lacks it; then each platform's legacy files (packs.idx, latest.json.minisig),
// then latest.json.gz, and latest.json last. Those are replaced on every upload (they are small);
// a legacy file that the bucket holds and the store no longer has (the signature of a signed
// release, after an unsigned one was published) is removed in the legacy files' step, as publish
// removes it before it writes the manifests.
// A step starts only when every request of the one before has succeeded, so a failed or
// interrupted upload leaves the bucket's latest.json as it was, never a manifest whose objects are
// missing. An object does not exist in the bucket until its PUT completes, so running the upload
// again finishes the job.
//
// Requests are signed with AWS Signature Version 4 and use path-style addresses
// (ENDPOINT/BUCKET/KEY). The payload is not signed (UNSIGNED-PAYLOAD): the connection's integrity
// is TLS's, or, on loopback, nobody else's business.
//
// Headers: content-named objects carry `Cache-Control: public, max-age=31536000, immutable`; the
// mutable files `public, max-age=60`. latest.json and the releases' manifest copies are
// `application/json`; latest.json.gz and releases/<digest>.json.gz are `application/json` with
// `Content-Encoding: gzip`, so a client or an edge that asks for them gets the manifest decoded
// the way any HTTP client undoes a gzip transfer; everything else is
// `application/octet-stream`.
//
// Thread-safety: `upload` may be called from any thread; it runs `jobs` threads of its own and
// blocks until they are done. The progress callback is called from those threads, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenpatch/error.hpp"

namespace wrenpatch::upload {

namespace fs = std::filesystem;

// "s3://BUCKET/PREFIX" read: the bucket (S3's naming rules: 3 to 63 lowercase letters, digits,
// dots and dashes, a letter or digit at both ends) and the prefix under which the store's paths
// go ("" or '/'-separated names ending in '/', none of them empty, "." or "..").
struct Target {
  std::string bucket;
  std::string prefix;
};
Result<Target> parse_target(std::string_view url);

// Where a file of the store goes in the order above, and what it is sent with.
enum class Step : std::uint8_t { content = 0, legacy = 1, manifest_gzip = 2, manifest = 3 };
struct ObjectClass {
  Step step = Step::content;
  std::string_view content_type;
  std::string_view content_encoding;  // empty for none
  std::string_view cache_control;
};
// The class of a store path ('/'-separated, relative to the store's root), or nothing for a file
// that is not part of a content store (a temporary file of an interrupted publish, a file of
// someone else's): those are left out.
std::optional<ObjectClass> classify(std::string_view store_path);

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty for none
};

// Gives up on a request after `tries` attempts; between attempts it waits `first_wait`, doubling
// each time, each wait between three quarters and five quarters of that (so that many clients
// refused at once do not come back at once). Retried: 5xx and 429 answers and failed connections
// or transfers. Any other answer of 400 or more fails at once.
struct RetryPolicy {
  int tries = 5;
  std::chrono::milliseconds first_wait{500};
};

struct UploadProgress {
  std::uint64_t objects_done = 0;
  std::uint64_t objects_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

struct UploadOptions {
  fs::path store;
  // "https://host[:port]" (or plain http to this machine: 127.0.0.1, localhost, [::1]), without
  // a path.
  std::string endpoint;
  Target target;
  std::string region = "us-east-1";
  Credentials credentials;  // never written into an error or any output
  unsigned jobs = 8;        // parallel requests, at least 1
  RetryPolicy retry;
  // Called after the listing with nothing done yet, then after each object sent.
  std::function<void(const UploadProgress&)> progress;
};

struct UploadSummary {
  std::uint64_t uploaded = 0;  // objects sent
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t skipped = 0;  // content-named objects the bucket already held
  std::uint64_t left_out = 0;  // files of the folder that are not part of a content store
  std::uint64_t removed = 0;   // legacy files of the bucket that the store no longer has
  std::uint64_t requests = 0;  // every request made, listing pages and retries included
};

// Success: the bucket holds the whole store under the prefix. Failure: the first error, naming
// the key (or the listing) and the answer's status and S3 error code; the steps not started were
// not sent.
Result<UploadSummary> upload(const UploadOptions& options);

}  // namespace wrenpatch::upload
