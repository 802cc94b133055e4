// minisign key and signature decoding and verification on libsodium.
#include "wrenpatch/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace wrenpatch::minisign {
namespace {

// Both prefixes end in a space, and a line must start with one exactly. The length of `kTrusted`
// also marks where the signed comment text begins.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Each decoding and verifying function calls this first, so callers need no set-up of their own.
// `call_once` makes threads that arrive together wait until the one initialization has finished.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only fails when the system offers no randomness, which verification does not use.
    if (sodium_init() < 0) return;
  });
}

// Strict standard Base64 with padding: the whole input must decode.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view in) {
  // Four characters give at most three bytes. The extra 3 covers a length that is not a multiple
  // of four and keeps the buffer non-empty for empty input: 56 characters get room for 45 bytes,
  // of which 42 may be used.
  std::vector<std::uint8_t> out(in.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops at a foreign character, so
  // `end` must also be compared with the end of the input. No characters are set to be ignored, so
  // a trailing line break is refused too.
  if (sodium_base642bin(out.data(), out.size(), in.data(), in.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != in.data() + in.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a decoded file; one final line break is allowed, "\r\n" endings too.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, whose storage must outlive the result.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this exit, `nl + 1` would wrap to 0 and the loop would never end. A text ending in
    // one line break leaves nothing over and adds no empty line, while a second break adds one,
    // which the callers' line counts refuse.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Result<std::string> decode_file(std::string_view base64_file, std::string_view what) {
  auto bytes = base64_decode(base64_file);
  if (!bytes) return fail("invalid " + std::string(what) + ": not Base64");
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

// Undoes two layers of Base64: the whole file first, then its second line, which holds the key
// itself.
Result<PublicKey> decode_public_key(std::string_view base64_file) {
  init_sodium();
  auto text = decode_file(base64_file, "public key");
  if (!text) return std::unexpected(text.error());
  auto lines = split_lines(*text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail("invalid public key: expected a comment line and a key line");
  }
  // The 42 bytes are 2 for the algorithm, 8 for the key identifier and 32 for the Ed25519 key. The
  // exact size check keeps the fixed offsets below in bounds.
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42) {
    return fail("invalid public key: the key line is not the Base64 form of 42 bytes");
  }
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail("invalid public key: unsupported signature algorithm");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> decode_signature(std::string_view base64_file) {
  init_sodium();
  auto text = decode_file(base64_file, "signature");
  if (!text) return std::unexpected(text.error());
  return decode_signature_file(*text);
}

Result<Signature> decode_signature_file(std::string_view text) {
  init_sodium();
  auto lines = split_lines(text);
  // The count is tested first, so the indexing that follows stays in range.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(
        "invalid signature: expected an untrusted comment, a signature, a trusted comment and a "
        "global signature");
  }
  // 74 bytes: 2 for the algorithm, 8 for the key identifier, 64 for the signature.
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 74) {
    return fail("invalid signature: the signature line is not the Base64 form of 74 bytes");
  }
  Signature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return fail("invalid signature: unsupported signature algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Copied, because the views die with the caller's text. The prefix and line ending are left out,
  // as the global signature does not cover them.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return fail("invalid signature: the global signature is not the Base64 form of 64 bytes");
  }
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // The signing tool prints the identifier as a little-endian 64-bit number in
  // upper-case hexadecimal without leading zeros; the same text here lets the
  // studio match a refusal against the comment line of its key file.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Runs from the last byte to the first, since the last is the most significant. Testing before
  // the decrement lets the unsigned index stop after 0.
  for (std::size_t i = key_id.size(); i-- > 0;) {
    out += kHex[key_id[i] >> 4];
    out += kHex[key_id[i] & 15];
  }
  // Bytes 2A 01 followed by six zeros give "000000000000012A", returned as "12A". An all-zero
  // identifier keeps a single "0".
  auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

// Compares identifiers first, so that a wrong key gets an error naming both keys instead of a
// plain mismatch. The data's signature and then the comment's must both verify.
Status verify_signature(std::span<const std::uint8_t> data, const Signature& signature,
                        const PublicKey& key) {
  init_sodium();
  if (signature.key_id != key.key_id) {
    return fail("the signature was made with key " + key_id_text(signature.key_id) +
                ", not with the public key " + key_id_text(key.key_id));
  }
  int verified = 0;
  if (signature.prehashed) {
    // The digest has the full 64 bytes and no key, as the signer's must; any other length would
    // give a different hash and fail.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                           key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                           key.key.data());
  }
  if (verified != 0) return fail("the signature does not match the downloaded file");

  // The global signature covers the 64 signature bytes followed directly by the comment text. This
  // ties the comment to this one signature, so a comment taken from another signature file fails
  // here.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return fail("the signature's trusted comment does not match its global signature");
  }
  return {};
}

}  // namespace wrenpatch::minisign
