// minisign public keys and signatures in the Base64-wrapped forms the launcher uses (the shared
// verifier, wrenpatch/minisign.hpp, under the updater's names), and the updater's own rule: the
// signed version of an installer.
// Pure functions on plain values; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"
#include "wrenpatch/minisign.hpp"

namespace launcher::updater {

using MinisignPublicKey = wrenpatch::minisign::PublicKey;
using MinisignSignature = wrenpatch::minisign::Signature;
using wrenpatch::minisign::decode_public_key;
using wrenpatch::minisign::decode_signature;
using wrenpatch::minisign::key_id_text;
using wrenpatch::minisign::verify_signature;

// What a launcher release's signature says in its trusted comment, as `wrenpatch launcher-release`
// writes it: "timestamp:<Unix seconds>\tfile:<file name>\tversion:<version>". Neither text may
// hold a tab or a line break.
struct LauncherReleaseComment {
  std::int64_t timestamp = 0;
  std::string file;
  std::string version;
};
std::string launcher_release_comment(const LauncherReleaseComment& comment);

// The text after "version:" in the first tab-separated field of `trusted_comment` that starts so,
// or nothing when no field does.
std::optional<std::string_view> signed_version_field(std::string_view trusted_comment);

// The signed-version rule: a tab-separated field "version:<v>" of the trusted comment must name
// the announced version (leading "v" characters removed on both sides; compared as semantic
// versions when both parse, otherwise as text). No such field: accepted.
wrenpatch::Status check_signed_version(std::string_view trusted_comment,
                                       std::string_view announced_version);

// All of the above for one download: decodes both forms, verifies, applies the signed-version
// rule. The error text is the verifier's message, ready to show.
wrenpatch::Status verify_update(std::span<const std::uint8_t> data,
                                std::string_view signature_base64, std::string_view pubkey_base64,
                                std::string_view announced_version);

}  // namespace launcher::updater
