// Signed releases: the trusted comment's form, and the checks a manifest passes before it is read.
#include "wrenpatch/release_signature.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <span>

#include "platform/file.hpp"
#include "release_signature_internal.hpp"
#include "store_layout.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/minisign.hpp"

namespace wrenpatch {

namespace {

// A signature file is four short lines; anything much longer is not one.
constexpr std::uint64_t kSignatureLimit = 16 * 1024;

// Reads the whole text as an unsigned decimal number. Signs, spaces and an empty text give nullopt
// rather than 0.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which is below 2^64, so the loop
  // needs no overflow check. Leading zeros count towards the limit.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// "2026-12-14 23:19:34 UTC"
std::string utc_text(std::uint64_t unix_seconds) {
  using namespace std::chrono;
  // Past the year 9999 a calendar date says nothing more useful than the number.
  if (unix_seconds > 253402300799) return "at Unix time " + std::to_string(unix_seconds);
  const sys_seconds at{seconds{static_cast<long long>(unix_seconds)}};
  // Splits the count into a whole day and the rest: 90061 seconds give 1970-01-02 and 01:01:01.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

std::unexpected<Error> refusal(const std::string& manifest_url, Error why) {
  // The kind is overwritten whatever `why` carried, so `check` reports every refusal as a server
  // error.
  return std::unexpected(std::move(why)
                             .context("refusing the release " + manifest_url)
                             .set_kind(Error::Kind::bad_answer));
}

std::unexpected<Error> refusal(const std::string& manifest_url, std::string why) {
  return refusal(manifest_url, Error(std::move(why)));
}

}  // namespace

// Nothing is escaped, so platform and version must hold no tab: `parse_signed_release_comment`
// would end the field there. A colon in a value does no harm.
std::string signed_release_comment(const SignedRelease& release) {
  return "platform:" + release.platform + "\tversion:" + release.version +
         "\ttime:" + std::to_string(release.time);
}

// Takes the tab-separated fields in any order and skips unknown names and fields without a colon.
// All three known fields must be present, though platform and version may be empty.
// "time:5\tplatform:a\tversion:1:2" gives time 5, platform "a" and version "1:2", since only the
// first colon splits.
std::optional<SignedRelease> parse_signed_release_comment(std::string_view comment) {
  std::optional<std::string> platform;
  std::optional<std::string> version;
  std::optional<std::uint64_t> time;
  for (;;) {
    const auto tab = comment.find('\t');
    // In the last field `tab` is npos, and substr then takes everything that is left.
    const std::string_view field = comment.substr(0, tab);
    const auto colon = field.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = field.substr(0, colon);
      const std::string_view value = field.substr(colon + 1);
      if (name == "platform") {
        // A repeated field voids the whole comment, so the result never depends on which of two
        // values would win.
        if (platform) return std::nullopt;
        platform = std::string(value);
      } else if (name == "version") {
        if (version) return std::nullopt;
        version = std::string(value);
      } else if (name == "time") {
        if (time) return std::nullopt;
        time = parse_decimal(value);
        if (!time) return std::nullopt;
      }
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  if (!platform || !version || !time) return std::nullopt;
  return SignedRelease{std::move(*platform), std::move(*version), *time};
}

// Tests only that the key decodes; the decoded key is dropped and no signature is involved.
Status check_content_key(std::string_view pubkey_base64) {
  auto key = minisign::decode_public_key(pubkey_base64);
  if (!key) return std::unexpected(std::move(key.error()));
  return {};
}

// `verify_release` reads this path and `keep_release_signature` writes it, so both must go on
// using the same one.
std::filesystem::path release_signature_path(const std::filesystem::path& game_dir) {
  return engine_dir(game_dir) / std::string(kReleaseSignatureFile);
}

namespace detail {

Result<std::string> fetch_release_signature(const Patcher& patcher, std::string_view platform,
                                            const std::string& manifest_url) {
  const std::string url = patcher.base_url() + "/" + store_layout::manifest_signature(platform);
  // A clock set before 1970 gives a negative count, which is sent as 0.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(patcher.clock().now().time_since_epoch());
  auto body = patcher.get(url, {{"t", std::to_string(std::max<long long>(now.count(), 0))}},
                          kSignatureLimit);
  if (body) return body;
  // This matches the error's exact text. If that wording changes, a missing signature is no longer
  // a refusal but an ordinary fetch failure.
  if (body.error().innermost() == "http status: 404") {
    return refusal(manifest_url,
                   std::move(body.error()).context("fetching " + url).context("it is not signed"));
  }
  auto& error = body.error();
  // `check` thus counts a signature body that could not be read as a server error, while
  // `get_manifest` passes the manifest's own body failure on unchanged.
  if (error.kind() == Error::Kind::body_read) error.set_kind(Error::Kind::bad_answer);
  return std::unexpected(std::move(error).context("fetching " + url));
}

Status verify_release(const Patcher& patcher, std::string_view platform,
                      const std::string& manifest_url, std::string_view body,
                      std::string_view signature, bool* mismatched) {
  // Cleared first, so that only a failed verification below leaves it true. `get_manifest` fetches
  // both files once more on that result alone.
  if (mismatched != nullptr) *mismatched = false;
  auto key = minisign::decode_public_key(patcher.content_pubkey());
  if (!key) {
    // Not built with `refusal`: the fault lies in this program's key, so the error keeps its own
    // kind and does not blame the release.
    return std::unexpected(
        std::move(key.error()).context("the content key this program was built with is unusable"));
  }
  auto sig = minisign::decode_signature_file(signature);
  if (!sig)
    return refusal(manifest_url, std::move(sig.error()).context("its signature is damaged"));
  // Compared before verifying, so that a wrong key gets its own message and does not set
  // `mismatched`, which would cause a pointless retry.
  if (sig->key_id != key->key_id) {
    return refusal(manifest_url, "it is signed with another key (" +
                                     minisign::key_id_text(sig->key_id) + ", not " +
                                     minisign::key_id_text(key->key_id) + ")");
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            body.size());
  if (auto verified = minisign::verify_signature(bytes, *sig, *key); !verified) {
    if (mismatched != nullptr) *mismatched = true;
    return refusal(manifest_url,
                   std::move(verified.error()).context("it was changed after it was signed"));
  }
  // The comment is read only after verification has passed; the platform and time checks below
  // rest on it.
  const auto release = parse_signed_release_comment(sig->trusted_comment);
  if (!release) {
    return refusal(manifest_url,
                   "its signature does not name a platform, a version and a time "
                   "(trusted comment \"" +
                       sig->trusted_comment + "\")");
  }
  // Without this, a correctly signed manifest of one platform would pass when served from another
  // platform's folder.
  if (release->platform != platform) {
    return refusal(manifest_url, "it was signed for the platform " + release->platform + ", not " +
                                     std::string(platform));
  }
  // The installed release's signature; without a readable one (never updated with a key, or
  // damaged) there is nothing to compare with.
  auto kept = platform::read_file(release_signature_path(patcher.game_dir()));
  if (kept) {
    auto installed = minisign::decode_signature_file(*kept);
    auto stamp =
        installed ? parse_signed_release_comment(installed->trusted_comment) : std::nullopt;
    // Only the times decide; the versions are just quoted. With an installed time of 1000, a
    // release of 999 is refused, while 1000 passes, so the same release can be fetched again.
    if (stamp && release->time < stamp->time) {
      return refusal(manifest_url, "it is older than the installed release: version " +
                                       release->version + " was published " +
                                       utc_text(release->time) + ", the installed version " +
                                       stamp->version + " was published " + utc_text(stamp->time) +
                                       " (an old build may have known flaws; to go back, the "
                                       "studio publishes it again)");
    }
  }
  return {};
}

// Stores the bytes without judging them. Later `verify_release` calls compare against their time,
// so pass only a signature that has been accepted.
Status keep_release_signature(const std::filesystem::path& game_dir, std::string_view signature) {
  const std::filesystem::path dir = engine_dir(game_dir);
  const std::filesystem::path target = release_signature_path(game_dir);
  std::filesystem::path temp = target;
  // `+=` extends the file name without adding a separator, so the draft lies in the same folder as
  // the target.
  temp += ".new";
  if (auto written = platform::replace_durably(temp, target, signature.data(), signature.size());
      !written) {
    return std::unexpected(std::move(written.error()).context("writing " + target.string()));
  }
  // A failure here is reported even though the new signature already stands under its final name.
  if (auto synced = platform::sync_dir(dir); !synced) {
    return std::unexpected(std::move(synced.error()).context("writing " + target.string()));
  }
  return {};
}

}  // namespace detail

}  // namespace wrenpatch
