// Signing with a minisign secret-key file: reading the key (decrypting it with its password when
// the file is protected by one), its public half in the public-key file's form, and prehashed
// signature files that the minisign tool and the launcher's verifier accept.
//
// Secret bytes live only in a SecretKey, which wipes them when it ends; nothing here prints them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include "wrenpatch/error.hpp"

namespace wrenpatch::minisign {

namespace fs = std::filesystem;

// A secret-key file as stored: the algorithm words, the password derivation's parameters and the
// (possibly encrypted) key bytes. Holds no plain secret until unlocked, but is wiped all the same.
class SecretKeyFile {
 public:
  SecretKeyFile() = default;
  SecretKeyFile(const SecretKeyFile&) = delete;
  SecretKeyFile& operator=(const SecretKeyFile&) = delete;
  SecretKeyFile(SecretKeyFile&& other) noexcept;
  SecretKeyFile& operator=(SecretKeyFile&&) = delete;
  ~SecretKeyFile();

  // Reads and decodes the file; fails when it is no minisign secret key ("<path>: ..." names it).
  static Result<SecretKeyFile> read(const fs::path& path);

  // Whether the key bytes are encrypted with a key derived from a password.
  bool encrypted() const { return encrypted_; }
  // Whether users other than its owner may read the file (a secret key should be the owner's).
  bool readable_by_others() const { return readable_by_others_; }
  const fs::path& path() const { return path_; }

 private:
  friend class SecretKey;
  fs::path path_;
  bool encrypted_ = false;
  std::array<std::uint8_t, 32> salt_{};
  std::uint64_t opslimit_ = 0;
  std::uint64_t memlimit_ = 0;
  bool readable_by_others_ = false;
  // Key identifier (8), Ed25519 secret key (64), BLAKE2b-256 checksum (32).
  std::array<std::uint8_t, 104> sealed_{};
};

// An unlocked secret key.
class SecretKey {
 public:
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&&) = delete;
  ~SecretKey();

  // Decrypts (with `password`, needed only when the file is encrypted) and checks the key: its
  // checksum, and that its public half belongs to its private half. A wrong password fails here.
  static Result<SecretKey> unlock(const SecretKeyFile& file,
                                             std::optional<std::string_view> password);

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }
  // The Ed25519 public key (the secret key's last 32 bytes).
  std::array<std::uint8_t, 32> public_key() const;
  // The public-key file's text, as the minisign tool writes it beside the secret key.
  std::string public_key_file() const;

  // The whole signature file, prehashed form ("ED"), for the data whose BLAKE2b-512 hash is
  // `digest`: the signature over the hash, then the global signature over that signature and the
  // trusted comment. Neither comment may hold a line break.
  std::string signature_file(std::span<const std::uint8_t, 64> digest,
                             std::string_view untrusted_comment,
                             std::string_view trusted_comment) const;

 private:
  SecretKey() = default;
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 64> secret_{};
};

// BLAKE2b-512 computed piece by piece, as prehashed signatures need it.
class Blake2b512 {
 public:
  Blake2b512();
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  crypto_generichash_state state_{};
};

// The environment variable that may hold a secret key's password.
inline constexpr std::string_view kPasswordVariable = "WRENPATCH_KEY_PASSWORD";

// Reads the secret-key file at `path` and unlocks it, with the password (when the key has one)
// from kPasswordVariable, else typed on the terminal; never from a command line. The password is
// wiped once used.
Result<SecretKey> unlock_key_file(const fs::path& path);

// Standard Base64 with padding, no line breaks.
std::string base64(std::string_view bytes);

}  // namespace wrenpatch::minisign
