// The update check and the file survey: what the content server publishes, whether the installed
// game is current, and exactly what an update must do. Nothing here writes to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenpatch/error.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/patcher.hpp"
#include "wrenpatch/progress.hpp"

namespace wrenpatch {

struct Plan {
  std::vector<std::size_t> rebuild;   // indices into the manifest's files, ascending
  std::vector<std::string> obsolete;  // record paths the new manifest no longer lists
  std::uint64_t download_total = 0;   // packed bytes of distinct chunks not on disk
  // Files marked `exec` whose contents are current but whose owner may not run them (indices into
  // the manifest's files, ascending, never also in `rebuild`): the bit is set in place, nothing
  // is fetched. Always empty where the system has no executable bits.
  std::vector<std::size_t> make_executable;
  // Installed files (record paths) that a full check found not to hold what the record lists.
  // They give a chunk only where its bytes, read back, still hash to it.
  std::vector<std::string> damaged;
  bool empty() const { return rebuild.empty() && obsolete.empty() && make_executable.empty(); }
  friend bool operator==(const Plan&, const Plan&) = default;
};

struct CheckStatus {
  std::optional<std::string> installed;
  bool online = false;
  bool needs_update = false;
  // The server answered but wrongly (an error status, or a manifest that cannot be read): the
  // player's connection works and the server has a problem. Only ever set with `online` false.
  bool server_error = false;
  // Why the server could not be used (the whole error chain, for logs); empty when `online`.
  std::string problem = {};
  // The version of the release the server offers; empty unless `online`.
  std::string available = {};
  friend bool operator==(const CheckStatus&, const CheckStatus&) = default;
};

// The first mirror's base URL + "/" + platform + "/latest.json" (without the query).
std::string manifest_url(const Patcher& patcher, std::string_view platform);

// GETs the manifest with the query parameter `t` (Unix time in seconds). Request failures carry
// "fetching <url>", invalid bodies "parsing <url>" (of the kind `Error::Kind::bad_answer`, like an
// error status), body-read failures no added context. With the patcher's content key, the
// manifest's signature is fetched and checked first (release_signature.hpp); a refusal reads
// "refusing the release <url>" and why, of the kind `Error::Kind::bad_answer`.
Result<Manifest> fetch_manifest(const Patcher& patcher, std::string_view platform);

// The update check: installed version, whether the server answered, whether an update is needed.
// With the marker of an interrupted update present, a server that answers means an update is
// needed, and no file is read: only an update finishes the interrupted one and removes the marker.
CheckStatus check(const Patcher& patcher, std::string_view platform, const ProgressFn& progress);

// Compares the game folder with `manifest`. A full check (every file hashed, "checking" progress
// from the workers) happens on `repair`, without a usable record, or while the marker exists.
// Cannot fail: any problem with a file makes it part of `rebuild`. A file marked `exec` whose
// owner may not run it is found by both kinds of check (the query that gives the size gives the
// bit) and, when its contents are current, is listed in `make_executable`. A full check also finds
// the installed files that no longer hold their recorded contents (`damaged`), and counts in
// `download_total` only the chunks they still hold. A stop request (the Patcher's)
// ends a full check early: every file not checked by then is part of `rebuild`, and the caller
// tells such a plan by the request.
Plan survey(const Patcher& patcher, const Manifest& manifest, bool repair,
            const ProgressFn& progress);

}  // namespace wrenpatch
