// The launcher release document that the update endpoint serves, read strictly, and the choice of
// the platform entry for this build. Pure functions on plain values; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher_updater/semver.hpp"
#include "wrenpatch/error.hpp"

namespace launcher::updater {

using wrenpatch::Error;
using wrenpatch::Result;

// Where an installer comes from and how it is signed.
struct PlatformEntry {
  std::string url;
  std::string signature;  // Base64 of a whole minisign signature file
  friend bool operator==(const PlatformEntry&, const PlatformEntry&) = default;
};

struct ReleaseDocument {
  SemVer version;
  std::string version_text;  // the announced text without its leading "v" characters
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339 when present
  // Platform key to entry, when the document has a non-null `platforms` object.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  // The single-platform form (read only when `platforms` is absent or null).
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// The operating system, architecture and bundle kind of a launcher build, as the platform keys
// spell them ("windows", "x86_64", "nsis").
struct Target {
  std::string os;
  std::string arch;
  std::string bundle;
};

// Reads a release document. Unknown keys are ignored; a known key given twice (with `name` and
// `version` counting as one key), a wrong type, a version that is not a semantic version, a
// `pub_date` that is not RFC 3339, a platform entry without `url` or `signature`, or a `url` that
// does not parse as a URL fail with a text that says which. With a non-null `platforms`, the
// top-level `url` and `signature` are not used and not read.
Result<ReleaseDocument> parse_release_document(std::string_view body);

// The keys looked up in `platforms`, in order: "<os>-<arch>-<bundle>", then "<os>-<arch>".
std::vector<std::string> platform_keys(const Target& target);

// The installer for `target`: the first platform key present, or the single-platform form.
// Fails when no key matches or the single-platform form lacks `url` or `signature`.
Result<PlatformEntry> select_platform(const ReleaseDocument& doc, const Target& target);

// True when `text` is an RFC 3339 date-time ("2024-05-01T12:00:00Z", "...+02:00", fractions).
bool is_rfc3339(std::string_view text);
// True when `text` parses as an absolute URL.
bool is_url(std::string_view text);

}  // namespace launcher::updater
