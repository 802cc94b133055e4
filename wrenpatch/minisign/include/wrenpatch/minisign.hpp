// minisign public keys and signatures, and their verification with libsodium (Ed25519 over the
// data, or over its BLAKE2b-512 hash in prehashed mode, plus the global signature over the
// signature and the trusted comment). Shared by the launcher's self-update (installers) and the
// patch engine (game release manifests).
// Pure functions on plain values; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"

namespace wrenpatch::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": signed over BLAKE2b-512 of the data; "Ed": over the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Decodes the Base64 encoding of a whole public-key file (its comment line and its key line:
// 152 characters for most keys, fewer when the comment's key identifier prints with fewer than 15
// digits, e.g. 148 for 12 to 14).
Result<PublicKey> decode_public_key(std::string_view base64_file);
// Decodes the Base64 encoding of a whole signature file (untrusted comment, signature line,
// trusted comment, global signature).
Result<Signature> decode_signature(std::string_view base64_file);
// Decodes a signature file as the minisign tool writes it (its four lines, not wrapped).
Result<Signature> decode_signature_file(std::string_view text);

// The key identifier as minisign prints it (16 upper-case hexadecimal digits).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks that `signature` was made by `key` over `data` and that its trusted comment is signed.
Status verify_signature(std::span<const std::uint8_t> data, const Signature& signature,
                        const PublicKey& key);

}  // namespace wrenpatch::minisign
