// minisign secret keys and signing on libsodium.
//
// A secret-key file is a comment line and the Base64 form of 158 bytes:
//   "Ed" | kdf ("Sc": scrypt, or two zero bytes: no password) | "B2" | salt (32) |
//   opslimit (8, little-endian) | memlimit (8, little-endian) |
//   key id (8) | Ed25519 secret key (64) | checksum (32)
// With a password, the last 104 bytes are XORed with as many bytes derived from it by scrypt with
// the salt and limits above. The checksum is BLAKE2b-256 over "Ed", the key id and the secret
// key; after decryption with a wrong password it no longer matches. Keys made without a password
// carry a checksum of zero bytes from the tool that made them, so there only a non-zero checksum
// is compared; every key is also checked for a public half that belongs to its private half.
#include "wrenpatch/minisign_sign.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/file.hpp"
#include "platform/terminal.hpp"
#include "wrenpatch/error.hpp"
#include "wrenpatch/minisign.hpp"

namespace wrenpatch::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kKeyFileBytes = 158;
// A secret-key file is two short lines (about 250 bytes with its comment); a larger one is not a
// key, and is not read whole.
constexpr std::size_t kMaxKeyFileBytes = 16 << 10;

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only without a source of randomness, which signing with Ed25519 does not use.
    if (sodium_init() < 0) return;
  });
}

std::uint64_t little_endian(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Wipes a buffer of secret bytes when it goes out of scope, on every path.
template <std::size_t N>
struct Wiped {
  std::array<std::uint8_t, N> bytes{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::array<std::uint8_t, 32> checksum(const std::uint8_t* key_id, const std::uint8_t* secret) {
  std::array<std::uint8_t, 2 + 8 + 64> input{'E', 'd'};
  std::memcpy(input.data() + 2, key_id, 8);
  std::memcpy(input.data() + 10, secret, 64);
  std::array<std::uint8_t, 32> out{};
  crypto_generichash(out.data(), out.size(), input.data(), input.size(), nullptr, 0);
  sodium_memzero(input.data(), input.size());
  return out;
}

}  // namespace

SecretKeyFile::SecretKeyFile(SecretKeyFile&& other) noexcept
    : path_(std::move(other.path_)),
      encrypted_(other.encrypted_),
      salt_(other.salt_),
      opslimit_(other.opslimit_),
      memlimit_(other.memlimit_),
      readable_by_others_(other.readable_by_others_),
      sealed_(other.sealed_) {
  sodium_memzero(other.sealed_.data(), other.sealed_.size());
}

SecretKeyFile::~SecretKeyFile() { sodium_memzero(sealed_.data(), sealed_.size()); }

Result<SecretKeyFile> SecretKeyFile::read(const fs::path& path) {
  init_sodium();
  const std::string name = path.string();
  auto text = wrenpatch::platform::read_small_file(path, kMaxKeyFileBytes);
  if (!text) return std::unexpected(std::move(text.error()).context("reading the secret key"));
  // The file's text holds the (possibly plain) secret key too; wiped on every way out.
  struct WipeText {
    std::string& text;
    ~WipeText() { sodium_memzero(text.data(), text.size()); }
  } wipe_text{*text};
  // The comment line, then the key line; a final line break and "\r\n" endings are allowed.
  std::string_view rest = *text;
  auto first_end = rest.find('\n');
  std::string_view key_line =
      first_end == std::string_view::npos ? std::string_view{} : rest.substr(first_end + 1);
  if (!rest.starts_with(kUntrusted) || key_line.empty()) {
    return fail(name + " is not a minisign secret key: expected a comment line and a key line");
  }
  if (auto nl = key_line.find('\n'); nl != std::string_view::npos) {
    if (key_line.find_first_not_of("\r\n", nl) != std::string_view::npos) {
      return fail(name + " is not a minisign secret key: more than two lines");
    }
    key_line = key_line.substr(0, nl);
  }
  if (key_line.ends_with('\r')) key_line.remove_suffix(1);

  Wiped<kKeyFileBytes + 3> raw;
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(raw.bytes.data(), raw.bytes.size(), key_line.data(), key_line.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != key_line.data() + key_line.size() || length != kKeyFileBytes) {
    return fail(name + " is not a minisign secret key: the key line is not the Base64 form of " +
                std::to_string(kKeyFileBytes) + " bytes");
  }
  const std::uint8_t* b = raw.bytes.data();
  if (b[0] != 'E' || b[1] != 'd') {
    return fail(name + " is not a minisign secret key: unsupported signature algorithm");
  }
  SecretKeyFile file;
  if (b[2] == 'S' && b[3] == 'c') {
    file.encrypted_ = true;
  } else if (b[2] == 0 && b[3] == 0) {
    file.encrypted_ = false;
  } else {
    return fail(name + " is not a minisign secret key: unsupported password derivation");
  }
  if (b[4] != 'B' || b[5] != '2') {
    return fail(name + " is not a minisign secret key: unsupported checksum algorithm");
  }
  file.path_ = path;
  std::memcpy(file.salt_.data(), b + 6, 32);
  file.opslimit_ = little_endian(b + 38);
  file.memlimit_ = little_endian(b + 46);
  // A key made by the signing tool asks for at most the "sensitive" amount of work; a file that
  // asks for more would keep the command busy (or out of memory) for ever.
  if (file.encrypted_ && (file.opslimit_ > crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE ||
                          file.memlimit_ > crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE)) {
    return fail(name + " is not a minisign secret key: its password derivation asks for " +
                std::to_string(file.opslimit_) + " operations and " +
                std::to_string(file.memlimit_ >> 20) +
                " MiB of memory, more than the signing tool ever sets");
  }
  file.readable_by_others_ = wrenpatch::platform::others_may_read(path);
  std::memcpy(file.sealed_.data(), b + 54, file.sealed_.size());
  return file;
}

SecretKey::SecretKey(SecretKey&& other) noexcept
    : key_id_(other.key_id_), secret_(other.secret_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

SecretKey::~SecretKey() { sodium_memzero(secret_.data(), secret_.size()); }

Result<SecretKey> SecretKey::unlock(const SecretKeyFile& file,
                                    std::optional<std::string_view> password) {
  init_sodium();
  const std::string name = file.path_.string();
  Wiped<104> plain;
  plain.bytes = file.sealed_;
  if (file.encrypted_) {
    if (!password) return fail(name + " is protected by a password and none was given");
    Wiped<104> stream;
    if (crypto_pwhash_scryptsalsa208sha256(
            stream.bytes.data(), stream.bytes.size(), password->data(), password->size(),
            file.salt_.data(), static_cast<unsigned long long>(file.opslimit_),
            static_cast<std::size_t>(file.memlimit_)) != 0) {
      return fail("deriving the key of " + name +
                  " from its password failed (the derivation needs " +
                  std::to_string(file.memlimit_ >> 20) + " MiB of memory)");
    }
    for (std::size_t i = 0; i < plain.bytes.size(); ++i) plain.bytes[i] ^= stream.bytes[i];
  }
  const std::uint8_t* key_id = plain.bytes.data();
  const std::uint8_t* secret = plain.bytes.data() + 8;
  const std::uint8_t* stored_sum = plain.bytes.data() + 72;
  auto sum = checksum(key_id, secret);
  const bool zero_sum = std::all_of(stored_sum, stored_sum + 32, [](auto x) { return x == 0; });
  if ((file.encrypted_ || !zero_sum) && sodium_memcmp(sum.data(), stored_sum, 32) != 0) {
    if (file.encrypted_) return fail("wrong password for the secret key " + name);
    return fail("the secret key " + name + " is damaged: its checksum does not match");
  }

  // The private half (the seed, the first 32 bytes) must give the public half stored after it.
  Wiped<crypto_sign_SECRETKEYBYTES> derived_secret;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> derived_public{};
  crypto_sign_seed_keypair(derived_public.data(), derived_secret.bytes.data(), secret);
  if (std::memcmp(derived_public.data(), secret + 32, 32) != 0) {
    return fail("the secret key " + name +
                " is damaged: its public half does not belong to its private half");
  }

  SecretKey key;
  std::memcpy(key.key_id_.data(), key_id, 8);
  std::memcpy(key.secret_.data(), secret, 64);
  return key;
}

std::array<std::uint8_t, 32> SecretKey::public_key() const {
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), secret_.data() + 32, 32);
  return out;
}

std::string SecretKey::public_key_file() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  auto pk = public_key();
  raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
  return "untrusted comment: minisign public key " + key_id_text(key_id_) +
         "\n" + base64(raw) + "\n";
}

std::string SecretKey::signature_file(std::span<const std::uint8_t, 64> digest,
                                      std::string_view untrusted_comment,
                                      std::string_view trusted_comment) const {
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_.data());

  std::vector<std::uint8_t> global_input(signature.begin(), signature.end());
  global_input.insert(global_input.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(),
                       secret_.data());

  std::string line = "ED";
  line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  line.append(reinterpret_cast<const char*>(signature.data()), signature.size());
  return std::string(kUntrusted) + std::string(untrusted_comment) + "\n" + base64(line) + "\n" +
         std::string(kTrusted) + std::string(trusted_comment) + "\n" +
         base64({reinterpret_cast<const char*>(global.data()), global.size()}) + "\n";
}

Blake2b512::Blake2b512() {
  init_sodium();
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(&state_, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 64> Blake2b512::finish() {
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> out{};
  crypto_generichash_final(&state_, out.data(), out.size());
  return out;
}

Result<SecretKey> unlock_key_file(const fs::path& path) {
  auto file = SecretKeyFile::read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->readable_by_others()) {
    std::fprintf(stderr,
                 "warning: the secret key %s can be read by other users of this machine; make it "
                 "readable only by you (chmod 600)\n",
                 path.string().c_str());
  }
  std::optional<std::string> password;
  if (file->encrypted()) {
    if (const char* from_env = std::getenv(std::string(kPasswordVariable).c_str())) {
      password = std::string(from_env);
    } else if (!wrenpatch::platform::stdin_is_terminal()) {
      return fail("the secret key " + path.string() + " is protected by a password: set " +
                  std::string(kPasswordVariable) + " or run the command on a terminal to type it");
    } else {
      auto typed = wrenpatch::platform::read_hidden_line("Password for " + path.string() + ": ");
      if (!typed) {
        return std::unexpected(
            std::move(typed.error()).context("reading the password from the terminal"));
      }
      password = std::move(*typed);
    }
  }
  auto key = SecretKey::unlock(*file, password);
  if (password) sodium_memzero(password->data(), password->size());
  return key;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace wrenpatch::minisign
