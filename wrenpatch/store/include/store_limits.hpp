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
// Deltas (delta_index.hpp): a chunk compressed against the bytes of a few chunks of the release
// before it, which the player already has.
//
// The largest delta index a client downloads. It grows with the release like the pack index and is
// held by the same rule.
inline constexpr std::uint64_t kMaxDeltaIndexBytes = kMaxPackIndexBytes;
// The most base chunks one delta may name. A delta is made against the old chunks around the new
// one's place in its file; a few of them cover any edit worth a delta, and the client must hold
// every one of them verified on disk before it may use the delta.
inline constexpr std::uint32_t kMaxDeltaBases = 8;
// The most bytes a delta's bases may add up to: the client reads them all into memory beside the
// chunk it makes, so this, not the count alone (eight of the largest chunks would be 512 MiB),
// bounds what one delta costs. Our publisher's chunks average at most 8 MiB, so a few of them fit.
inline constexpr std::uint64_t kMaxDeltaBaseBytes = 64ull << 20;
// The largest window (as a power of two) that a client accepts in a delta's zstd frame. A delta's
// matches reach back from the last byte of its chunk to the first byte of its bases, so the window
// must span the bases and the chunk: 2^27 = 128 MiB is exactly the largest bases and the largest
// chunk. It is also zstd's own default bound, so no frame a client accepts needs more than a
// plain decoder allows. The client decodes in one pass into the chunk's buffer, with the bases as
// the reference, and allocates no window of its own.
inline constexpr int kMaxDeltaWindowLog = 27;
static_assert((std::uint64_t{1} << kMaxDeltaWindowLog) >= kMaxDeltaBaseBytes + kMaxChunkSize,
              "a delta's window cannot span its largest bases and chunk");

// That a chunk object of incompressible data (a little larger than its chunk) still fits one
// response body is checked with the compressor's own bound where it is used (publish.cpp).

}  // namespace wrenpatch::store_limits
