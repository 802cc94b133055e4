// BLAKE3 helpers shared inside the engine.
#pragma once

#include <blake3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace wrenpatch::detail {

// 32 digest bytes as 64 lowercase hex digits, high half first.
std::string to_hex(const std::uint8_t* digest, std::size_t len = BLAKE3_OUT_LEN);

// Starts a hasher. BLAKE3 picks its SIMD code on first use and caches the choice in a plain
// global; making that first use under a once-only guard keeps it from racing when several threads
// start hashing at the same moment.
inline void hasher_init(blake3_hasher& hasher) {
  static const bool ready = [] {
    blake3_hasher warm;
    blake3_hasher_init(&warm);
    static const std::uint8_t zeros[4096] = {};
    blake3_hasher_update(&warm, zeros, sizeof zeros);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&warm, out, BLAKE3_OUT_LEN);
    return true;
  }();
  (void)ready;
  blake3_hasher_init(&hasher);
}

inline std::string finish_hex(const blake3_hasher& hasher) {
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return to_hex(out);
}

inline std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  hasher_init(hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  return finish_hex(hasher);
}

}  // namespace wrenpatch::detail
