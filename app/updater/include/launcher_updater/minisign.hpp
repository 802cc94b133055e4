// minisign public keys and signatures in the Base64-wrapped forms the launcher uses, and their
// verification with libsodium (Ed25519 over the data, or over its BLAKE2b-512 hash in prehashed
// mode, plus the global signature over the signature and the trusted comment).
// Pure functions on plain values; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"

namespace launcher::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": signed over BLAKE2b-512 of the data; "Ed": over the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Decodes the Base64 encoding of a whole public-key file (its comment line and its key line:
// 152 characters for most keys, fewer when the comment's key identifier prints with fewer than 15
// digits, e.g. 148 for 12 to 14).
wrenpatch::Result<MinisignPublicKey> decode_public_key(std::string_view base64_file);
// Decodes the Base64 encoding of a whole signature file (untrusted comment, signature line,
// trusted comment, global signature).
wrenpatch::Result<MinisignSignature> decode_signature(std::string_view base64_file);

// The key identifier as minisign prints it (16 upper-case hexadecimal digits).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks that `signature` was made by `key` over `data` and that its trusted comment is signed.
wrenpatch::Status verify_signature(std::span<const std::uint8_t> data,
                                   const MinisignSignature& signature,
                                   const MinisignPublicKey& key);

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
