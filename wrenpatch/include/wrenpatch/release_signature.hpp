// Signed game releases.
//
// Play runs the program that a release's manifest names, and chunks are trusted because the
// manifest lists their digests, so a launcher built with the studio's content key trusts a
// manifest only when the studio signed it for this launcher. A content store then holds, for each
// `<platform>/latest.json`, the file `<platform>/releases/<D>.minisig`, D being the BLAKE3 digest
// of the manifest's exact bytes as the client receives them after any gzip decoding (and, for
// launchers from before, `<platform>/latest.json.minisig` beside it): a minisign signature (the
// format of the minisign tool, prehashed or not) over those bytes, made by
// `wrenpatch publish --sign`. Named by the bytes it signs, it never changes, so a cache can never
// pair a manifest with another release's signature. Its trusted
// comment binds the signature to one release of one game, as tab-separated fields:
//
//   platform:<platform>\tversion:<version>\ttime:<Unix seconds of the publication>
//   \tproduct:<product>\tchannel:<channel>[\trollback:1][\texpires:<Unix seconds>]
//
// (one line). The product names the game (by default the launcher's identifier,
// `com.wrensagas.launcher`) and the channel its line of releases (by default `live`), so that a
// studio may sign several games and channels with one key. `rollback:1` says that the studio
// signed this release to replace a higher version on purpose (`publish --allow-downgrade`);
// `expires` that no client takes the release after that moment (`publish --expires`). Fields of
// other names are ignored; platform, version and time must each be there once, and no field of
// these names may be there twice.
//
// With a key set (`PatcherOptions::content_pubkey`), every manifest fetch also fetches the
// signature of the bytes it received, the one beside the manifest only where the store has none
// named by them (a store published before). Without either, or with only one beside the manifest
// that belongs to other bytes, the release is not published yet: "refusing the release <url>: it
// is not published yet: its signature <url> is not there yet", a server problem that passes (a
// publish under way, a cache still holding the release before). The fetch refuses the manifest,
// before parsing it, when the signature is made with another key or does not match the bytes,
// when it names another platform, or another product or channel than the client's (`PatcherOptions::content_product`, `content_channel`), or none (a
// signature made before releases named them could be another game's: the studio signs such a
// release again), and when its expiry has passed by the patcher's clock. It is then compared with
// the signature of the installed release: a lower version than the installed one is refused unless
// signed as a rollback (an old build may have known flaws); the same version is accepted (a
// republish, a repair). Then, unless the versions are the same, a release signed before the
// installed one is refused: an old release must never come back to replace one signed after it
// (the rolled-back release, say). Times are compared only when both are plausible, not later than
// a day past the client's clock (a signing machine whose clock was years ahead must not lock
// players out of every later release); otherwise the version order alone decides. Versions are
// ordered as `publish` orders them (wrenpatch/release_version.hpp); a version that cannot be
// ordered with the installed one is refused unless signed as a rollback. The refusals are errors of the kind
// `Error::Kind::bad_answer` reading "refusing the release <url>" and why: the server has a
// problem, not the connection.
//
// The installed release's signature is kept as `.wren/release.minisig` in the game folder (see
// `apply`; the names are in wrenpatch/game_layout.hpp). An update keeps the new one as
// `.wren/release.minisig.pending` before anything else changes, and moves it onto
// `release.minisig` once the record of its release is durable, so that the kept signature is
// always that of the release the record names. A pending signature found beside a record of its
// release (a run cut short after the record was written) counts as the installed one, and the next
// update moves it into place; beside a record of another release (an update that failed or was cut
// short before its record) it is dropped. Without a key nothing is fetched, kept or compared, as
// before signatures existed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"
#include "wrenpatch/game_layout.hpp"

namespace wrenpatch {

// The product and channel that a release is signed for unless the studio names others, and that a
// client takes unless it is built for others.
inline constexpr std::string_view kDefaultProduct = "com.wrensagas.launcher";
inline constexpr std::string_view kDefaultChannel = "live";
// The longest product or channel name.
inline constexpr std::size_t kMaxReleaseNameLength = 100;

// What a release signature's trusted comment says.
struct SignedRelease {
  std::string platform;
  std::string version;
  std::uint64_t time = 0;  // the publication, in seconds since the Unix epoch
  std::string product;     // empty: the comment names none
  std::string channel;     // empty: the comment names none
  bool rollback = false;   // signed to replace a higher version on purpose
  std::optional<std::uint64_t> expires;  // Unix seconds after which no client takes it
  friend bool operator==(const SignedRelease&, const SignedRelease&) = default;
};

// "platform:<p>\tversion:<v>\ttime:<t>\tproduct:<p>\tchannel:<c>", then "\trollback:1" when
// set and "\texpires:<t>" when given; product and channel only when not empty. No text may hold a
// tab or a line break.
std::string signed_release_comment(const SignedRelease& release);
// The fields of a trusted comment, or nothing when platform, version or time is missing, when a
// field of a known name is repeated, or when a number is not decimal (rollback must be "1").
// Fields of other names are ignored.
std::optional<SignedRelease> parse_signed_release_comment(std::string_view comment);

// Whether `name` may be a product or channel name: not empty, at most kMaxReleaseNameLength bytes,
// and without a tab, a line break or another control character. The error says what is wrong.
Status check_release_name(std::string_view name);

// Whether `pubkey_base64` is a usable content key: the Base64 form of a minisign public-key file,
// as the launcher's update key is given. The error says what is wrong with it.
Status check_content_key(std::string_view pubkey_base64);

}  // namespace wrenpatch
