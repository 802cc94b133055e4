// The sizes that the two sides of a content store must agree on: what a client accepts is what a
// publisher may write. The engine refuses anything larger; the publisher cuts its chunks to fit by
// construction and checks the manifest and the pack index, which grow with the build, each time it
// writes them. Every bound that follows from another is checked here, so that changing one cannot
// leave the other side behind.
#pragma once

#include <cstdint>

namespace wrenpatch::store_limits {

// The largest response body a client accepts for one request: a manifest, a pack index, a chunk
// object or a range of a pack.
inline constexpr std::uint64_t kBodyLimit = 64ull << 20;
// The largest manifest and pack index a client downloads.
inline constexpr std::uint64_t kMaxManifestBytes = kBodyLimit;
inline constexpr std::uint64_t kMaxPackIndexBytes = kBodyLimit;

// The largest unpacked chunk a manifest may declare. Each download worker holds one chunk's
// compressed body and its unpacked bytes at a time, so this bounds the download's memory whatever
// a manifest says. It leaves room for other publishers and matches the largest response body.
inline constexpr std::uint32_t kMaxChunkSize = 64u << 20;
static_assert(kMaxChunkSize <= kBodyLimit, "a chunk larger than the body a client accepts");

// Our publisher's chunking: bounds of the average chunk length, and no chunk longer than four
// times the average (at most 32 MiB, under the 64 MiB that a client accepts).
inline constexpr std::uint32_t kMinChunkAverage = 256;
inline constexpr std::uint32_t kMaxChunkAverage = 8u << 20;
inline constexpr std::uint32_t kMaxChunkLength = 4 * kMaxChunkAverage;
static_assert(kMaxChunkLength <= kMaxChunkSize, "a chunk longer than clients accept");
// That a chunk object of incompressible data (a little larger than its chunk) still fits one
// response body is checked with the compressor's own bound where it is used (publish.cpp).

}  // namespace wrenpatch::store_limits
