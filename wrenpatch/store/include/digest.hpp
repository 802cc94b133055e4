// Digests: the BLAKE3 hashes that name chunks, packs and files, as 32 bytes or as 64 lowercase hex
// digits, and the hashing of bytes and of whole files. The one home of these for the engine and
// the studio's tool.
#pragma once

#include <blake3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"

namespace wrenpatch::detail {

using Digest = std::array<std::uint8_t, 32>;

// Digest bytes as lowercase hex digits (two per byte), high half first.
std::string to_hex(const std::uint8_t* digest, std::size_t len = BLAKE3_OUT_LEN);

// 64 hex digits (either case) -> 32 bytes. False, with `out` undefined, for anything else.
bool from_hex(std::string_view hex, Digest& out);

// Whether `text` is exactly 64 hex digits (either case), the form a manifest gives a chunk's hash.
bool is_hex_digest(std::string_view text);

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

// BLAKE3 of `bytes` as 64 lowercase hex digits: a chunk's name is this of its unpacked bytes.
inline std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  hasher_init(hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  return finish_hex(hasher);
}

// BLAKE3 of a whole file read in 1 MiB pieces (one reused buffer per thread), as 64 lowercase hex
// digits. A stop request ends it between pieces with the error "stopped".
Result<std::string> hash_file(const std::filesystem::path& path, const std::stop_token& stop = {});

}  // namespace wrenpatch::detail
