// Signed game releases.
//
// Play runs the program that a release's manifest names, and chunks are trusted because the
// manifest lists their digests, so a launcher built with the studio's content key trusts a
// manifest only when the studio signed it. A content store then holds, beside each
// `<platform>/latest.json`, the file `<platform>/latest.json.minisig`: a minisign signature (the
// format of the minisign tool, prehashed or not) over the manifest's exact bytes as the client
// receives them after any gzip decoding, made by `wrenpatch publish --sign`. Its trusted comment
// binds the signature to one release, as tab-separated fields:
//
//   platform:<platform>\tversion:<version>\ttime:<Unix seconds of the publication>
//
// Other fields are ignored; each of these three must be there once. With a key set
// (`PatcherOptions::content_pubkey`), every manifest fetch also fetches the signature and refuses
// the manifest, before parsing it, when the signature is missing, made with another key, does not
// match the bytes, names another platform, or was made before the signature of the installed
// release: an older signed release must never come back to replace a newer one (a studio that
// means to go back publishes the old build again, freshly signed). The refusals are errors of the
// kind `Error::Kind::bad_answer`: the server has a problem, not the connection.
//
// The installed release's signature is kept as `.wren/release.minisig` in the game folder (see
// `apply`), written durably before the record of the release it signs, so it is never older than
// the record. Without a key nothing is fetched, kept or compared, as before signatures existed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"

namespace wrenpatch {

// What a release signature's trusted comment says.
struct SignedRelease {
  std::string platform;
  std::string version;
  std::uint64_t time = 0;  // the publication, in seconds since the Unix epoch
  friend bool operator==(const SignedRelease&, const SignedRelease&) = default;
};

// "platform:<p>\tversion:<v>\ttime:<t>". Neither text may hold a tab or a line break.
std::string signed_release_comment(const SignedRelease& release);
// The three fields of a trusted comment, or nothing when one is missing, repeated or (the time)
// not a decimal number.
std::optional<SignedRelease> parse_signed_release_comment(std::string_view comment);

// Whether `pubkey_base64` is a usable content key: the Base64 form of a minisign public-key file,
// as the launcher's update key is given. The error says what is wrong with it.
Status check_content_key(std::string_view pubkey_base64);

// The installed release's signature, inside the engine folder.
inline constexpr std::string_view kReleaseSignatureFile = "release.minisig";
std::filesystem::path release_signature_path(const std::filesystem::path& game_dir);

}  // namespace wrenpatch
