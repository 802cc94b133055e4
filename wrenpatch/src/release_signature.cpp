// Signed releases: the trusted comment's form, and the checks a manifest passes before it is read.
#include "wrenpatch/release_signature.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>

#include "platform/file.hpp"
#include "mirrors.hpp"
#include "release_signature_internal.hpp"
#include "store_layout.hpp"
#include "wrenpatch/game_layout.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/minisign.hpp"
#include "wrenpatch/release_version.hpp"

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

// How far past the client's clock a signature's time may lie and still be compared: a day covers
// clocks that are set a little wrong on either side.
constexpr std::uint64_t kPlausibleAhead = 24 * 60 * 60;

// The patcher's clock in Unix seconds (0 before the epoch).
std::uint64_t unix_now(const Patcher& patcher) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(patcher.clock().now().time_since_epoch());
  return static_cast<std::uint64_t>(std::max<long long>(now.count(), 0));
}

// What the signature file at `path` says, or nothing when it cannot be read or is not one.
std::optional<SignedRelease> signed_release_in(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  auto signature = minisign::decode_signature_file(*text);
  if (!signature) return std::nullopt;
  return parse_signed_release_comment(signature->trusted_comment);
}

// Whether the pending signature is that of the release the installed record names: the update
// that kept it wrote the record and was cut short before it moved the signature into place.
bool pending_is_installed(const std::filesystem::path& game_dir) {
  const auto pending = signed_release_in(pending_signature_path(game_dir));
  if (!pending) return false;
  const auto record = read_installed(game_dir, /*keep_chunks=*/false);
  return record && record->version == pending->version && record->platform == pending->platform;
}

// The installed release's signature: the pending one when the record names its release, else the
// kept one.
std::optional<SignedRelease> installed_signed_release(const std::filesystem::path& game_dir) {
  if (platform::exists(pending_signature_path(game_dir)) && pending_is_installed(game_dir)) {
    return signed_release_in(pending_signature_path(game_dir));
  }
  return signed_release_in(release_signature_path(game_dir));
}

}  // namespace

std::string signed_release_comment(const SignedRelease& release) {
  std::string comment = "platform:" + release.platform + "\tversion:" + release.version +
                        "\ttime:" + std::to_string(release.time);
  if (!release.product.empty()) comment += "\tproduct:" + release.product;
  if (!release.channel.empty()) comment += "\tchannel:" + release.channel;
  if (release.rollback) comment += "\trollback:1";
  if (release.expires) comment += "\texpires:" + std::to_string(*release.expires);
  return comment;
}

std::optional<SignedRelease> parse_signed_release_comment(std::string_view comment) {
  std::optional<std::string> platform;
  std::optional<std::string> version;
  std::optional<std::uint64_t> time;
  std::optional<std::string> product;
  std::optional<std::string> channel;
  std::optional<bool> rollback;
  std::optional<std::uint64_t> expires;
  // A text field; false when it is there twice.
  const auto text = [](std::optional<std::string>& field, std::string_view value) {
    if (field) return false;
    field = std::string(value);
    return true;
  };
  // A number field; false when it is there twice or is not a decimal number.
  const auto number = [](std::optional<std::uint64_t>& field, std::string_view value) {
    if (field) return false;
    field = parse_decimal(value);
    return field.has_value();
  };
  for (;;) {
    const auto tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    const auto colon = field.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = field.substr(0, colon);
      const std::string_view value = field.substr(colon + 1);
      bool fine = true;
      if (name == "platform") {
        fine = text(platform, value);
      } else if (name == "version") {
        fine = text(version, value);
      } else if (name == "time") {
        fine = number(time, value);
      } else if (name == "product") {
        fine = text(product, value);
      } else if (name == "channel") {
        fine = text(channel, value);
      } else if (name == "expires") {
        fine = number(expires, value);
      } else if (name == "rollback") {
        fine = !rollback && value == "1";
        rollback = true;
      }
      if (!fine) return std::nullopt;
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  if (!platform || !version || !time) return std::nullopt;
  return SignedRelease{std::move(*platform), std::move(*version),          *time,
                       product.value_or(""),  channel.value_or(""),        rollback.has_value(),
                       expires};
}

Status check_release_name(std::string_view name) {
  if (name.empty()) return fail("it is empty");
  if (name.size() > kMaxReleaseNameLength) {
    return fail("it is longer than " + std::to_string(kMaxReleaseNameLength) + " bytes");
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return fail("it holds a tab, a line break or another control character");
    }
  }
  return {};
}

// Tests only that the key decodes; the decoded key is dropped and no signature is involved.
Status check_content_key(std::string_view pubkey_base64) {
  auto key = minisign::decode_public_key(pubkey_base64);
  if (!key) return std::unexpected(std::move(key.error()));
  return {};
}

namespace detail {

namespace {

// A release whose manifest is out but whose signature is not there yet: the publish that writes
// it has not finished, or a cache still holds what was there before. A server problem that passes,
// never a verdict on the release.
std::unexpected<Error> not_published(const std::string& manifest_url,
                                     const std::string& signature_url) {
  return refusal(manifest_url, Error("its signature " + signature_url + " is not there yet")
                                   .context("it is not published yet"));
}

// The address of the signature beside the manifest at `manifest_url` (which ends in the manifest's
// store path).
std::string legacy_signature_url(const std::string& manifest_url, std::string_view platform) {
  const std::string manifest_path = store_layout::manifest(platform);
  std::string url = manifest_url;
  if (url.ends_with(manifest_path)) url.resize(url.size() - manifest_path.size());
  return url + store_layout::manifest_signature(platform);
}

// `error` of fetching `url`, as the server's problem when its body broke off: it answered.
std::unexpected<Error> fetch_failure(Error error, const std::string& url) {
  if (error.kind() == Error::Kind::body_read) error.set_kind(Error::Kind::bad_answer);
  return std::unexpected(std::move(error).context("fetching " + url));
}

}  // namespace

Result<std::string> fetch_release_signature(const Patcher& patcher, std::string_view platform,
                                            const std::string& manifest_url,
                                            std::string_view body, std::string_view digest) {
  // Named by the manifest's bytes, so any mirror's copy is the one: a mirror that has not received
  // it yet passes the request on to the next.
  // It is missing when some mirror said so and none had it (others may be unreachable).
  const std::string named_path = store_layout::release_signature(platform, digest);
  const std::string named_url = patcher.where(named_path);
  bool answered_missing = false;
  auto named = patcher.mirrors().route(
      named_path, MirrorChoice::any, [&](const std::string& url, std::size_t) {
        auto got = patcher.get(url, {}, kSignatureLimit);
        if (!got && got.error().http_status() == 404) answered_missing = true;
        return got;
      });
  if (named) {
    if (auto verified = verify_release(patcher, platform, manifest_url, body, *named); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
    return named;
  }
  if (!answered_missing) return fetch_failure(std::move(named.error()), named_url);
  // A store published before signatures were named by their manifest keeps one beside it, which
  // a cache may still hold from the release before. It changes with the manifest, so it is asked
  // of the mirror that served the manifest.
  const std::string legacy_url = legacy_signature_url(manifest_url, platform);
  auto legacy =
      patcher.get(legacy_url, {{"t", std::to_string(unix_now(patcher))}}, kSignatureLimit);
  if (!legacy) {
    if (legacy.error().http_status() == 404) return not_published(manifest_url, named_url);
    return fetch_failure(std::move(legacy.error()), legacy_url);
  }
  // What a cache or a half-done copy holds there may be anything; only a signature that vouches
  // for these bytes is a verdict on the release.
  if (!minisign::decode_signature_file(*legacy)) return not_published(manifest_url, named_url);
  bool mismatched = false;
  if (auto verified =
          verify_release(patcher, platform, manifest_url, body, *legacy, &mismatched);
      !verified) {
    if (mismatched) return not_published(manifest_url, named_url);
    return std::unexpected(std::move(verified.error()));
  }
  return legacy;
}

Status verify_release(const Patcher& patcher, std::string_view platform,
                      const std::string& manifest_url, std::string_view body,
                      std::string_view signature, bool* mismatched) {
  if (mismatched != nullptr) *mismatched = false;
  auto key = minisign::decode_public_key(patcher.content_pubkey());
  if (!key) {
    return std::unexpected(
        std::move(key.error()).context("the content key this program was built with is unusable"));
  }
  auto sig = minisign::decode_signature_file(signature);
  if (!sig)
    return refusal(manifest_url, std::move(sig.error()).context("its signature is damaged"));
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
  const auto release = parse_signed_release_comment(sig->trusted_comment);
  if (!release) {
    return refusal(manifest_url,
                   "its signature does not name a platform, a version and a time "
                   "(trusted comment \"" +
                       sig->trusted_comment + "\")");
  }
  if (release->platform != platform) {
    return refusal(manifest_url, "it was signed for the platform " + release->platform + ", not " +
                                     std::string(platform));
  }
  if (release->product.empty() || release->channel.empty()) {
    return refusal(manifest_url,
                   "its signature names no product or channel, so it could be a release of "
                   "another game signed with the same key (trusted comment \"" +
                       sig->trusted_comment + "\"); the studio signs the release again for " +
                       patcher.content_product() + ", channel " + patcher.content_channel());
  }
  if (release->product != patcher.content_product()) {
    return refusal(manifest_url, "it was signed for the product " + release->product + ", not " +
                                     patcher.content_product());
  }
  if (release->channel != patcher.content_channel()) {
    return refusal(manifest_url, "it was signed for the channel " + release->channel + ", not " +
                                     patcher.content_channel());
  }
  const std::uint64_t now = unix_now(patcher);
  if (release->expires && *release->expires <= now) {
    return refusal(manifest_url, "it expired on " + utc_text(*release->expires) +
                                     "; the studio has not signed a newer release since");
  }
  // The installed release's signature; without a readable one (never updated with a key, or
  // damaged) there is nothing to compare with.
  const auto installed = installed_signed_release(patcher.game_dir());
  if (!installed) return {};
  const auto order = compare_release_versions(release->version, installed->version);
  // Versions of two schemes (a studio that renamed its versions) have no order; a rollback says
  // that the studio means this release to replace whatever is installed.
  if (!order) {
    if (release->rollback) return {};
    return refusal(manifest_url, "its version " + release->version +
                                     " cannot be ordered with the installed version " +
                                     installed->version +
                                     " (to replace it all the same, the studio signs it as a "
                                     "rollback: publish --allow-downgrade --sign)");
  }
  // The same version again is a republish or a repair.
  if (*order == 0) return {};
  if (*order < 0 && !release->rollback) {
    return refusal(manifest_url, "version " + release->version +
                                     " is lower than the installed version " + installed->version +
                                     " (an old build may have known flaws; to go back, the studio "
                                     "signs it as a rollback: publish --allow-downgrade --sign)");
  }
  // A time past the plausible one (a signing machine's clock far ahead) orders nothing.
  const std::uint64_t latest_plausible = now + kPlausibleAhead;
  if (release->time <= latest_plausible && installed->time <= latest_plausible &&
      release->time < installed->time) {
    return refusal(manifest_url, "it is older than the installed release: version " +
                                     release->version + " was published " +
                                     utc_text(release->time) + ", the installed version " +
                                     installed->version + " was published " +
                                     utc_text(installed->time) +
                                     " (an old build may have known flaws; to go back, the "
                                     "studio publishes it again)");
  }
  return {};
}

Status keep_pending_signature(const std::filesystem::path& game_dir, std::string_view signature) {
  const std::filesystem::path target = pending_signature_path(game_dir);
  if (auto written = platform::replace_durably(draft_path(target), target, signature.data(), signature.size());
      !written) {
    return std::unexpected(std::move(written.error()).context("writing " + target.string()));
  }
  if (auto synced = platform::sync_dir(engine_dir(game_dir)); !synced) {
    return std::unexpected(std::move(synced.error()).context("writing " + target.string()));
  }
  return {};
}

Status install_pending_signature(const std::filesystem::path& game_dir) {
  const std::filesystem::path target = release_signature_path(game_dir);
  if (auto moved = platform::rename_replace(pending_signature_path(game_dir), target); !moved) {
    return std::unexpected(std::move(moved.error()).context("writing " + target.string()));
  }
  if (auto synced = platform::sync_dir(engine_dir(game_dir)); !synced) {
    return std::unexpected(std::move(synced.error()).context("writing " + target.string()));
  }
  return {};
}

Status settle_pending_signature(const std::filesystem::path& game_dir) {
  const std::filesystem::path pending = pending_signature_path(game_dir);
  if (!platform::exists(pending)) return {};
  if (pending_is_installed(game_dir)) return install_pending_signature(game_dir);
  // A left-over of an update that did not finish; should the removal be lost, the next run
  // drops it again.
  if (auto removed = platform::remove_file(pending); !removed) {
    return std::unexpected(std::move(removed.error()).context("removing " + pending.string()));
  }
  return {};
}

}  // namespace detail

}  // namespace wrenpatch
