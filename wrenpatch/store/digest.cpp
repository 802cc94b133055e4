#include "digest.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/file.hpp"
#include "platform/thread_exit.hpp"

namespace wrenpatch::detail {

namespace {

constexpr std::size_t kHashBufferSize = 1 << 20;

// One reusable read buffer per thread that hashes: bounded by the number of threads, and no
// allocation per file when a full check walks many small files.
std::uint8_t* hash_buffer() {
  thread_local std::uint8_t* buffer = nullptr;
  if (buffer == nullptr) {
    buffer = new std::uint8_t[kHashBufferSize];
    platform::at_thread_exit([](void* p) { delete[] static_cast<std::uint8_t*>(p); }, buffer);
  }
  return buffer;
}

}  // namespace

std::string to_hex(const std::uint8_t* digest, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '\0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return out;
}

bool from_hex(std::string_view hex, Digest& out) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    int value = 0;
    for (char c : {hex[2 * i], hex[2 * i + 1]}) {
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return false;
      }
      value = value * 16 + digit;
    }
    out[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  // Branch-free over a fixed length, so that compilers turn the loop into vector code.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char bad = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    const unsigned char c = p[i];
    const unsigned char digit = static_cast<unsigned char>(c - '0') <= 9;
    const unsigned char letter = static_cast<unsigned char>((c | 0x20) - 'a') <= 5;
    bad |= static_cast<unsigned char>((digit | letter) ^ 1);
  }
  return bad == 0;
}

Result<std::string> hash_file(const std::filesystem::path& path, const std::stop_token& stop) {
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  file->advise_sequential();
  std::uint8_t* buffer = hash_buffer();
  blake3_hasher hasher;
  hasher_init(hasher);
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(Error::stopped());
    auto n = file->read(buffer, kHashBufferSize);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    blake3_hasher_update(&hasher, buffer, *n);
  }
  return finish_hex(hasher);
}

}  // namespace wrenpatch::detail
