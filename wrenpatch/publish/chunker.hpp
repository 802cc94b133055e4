// Content-defined chunking for publishing releases.
//
// A `Chunker` finds cut points with a gear rolling hash and normalized chunking: below the average
// length a cut needs more hash bits to be zero (cuts are rarer), above it fewer (cuts come
// sooner), which keeps lengths close to the average. Chunks are at least `min_size()` (average/4)
// and at most `max_size()` (average*4) bytes long, except that the last chunk of a stream may be
// shorter. Cut points depend only on the bytes near them, so inserting or removing a few bytes in
// a file changes only the chunks around the edit; the chunks before and after keep their content
// and therefore their hashes. The gear table is a fixed constant, so cut points never change
// between runs, builds or machines.
//
// A `Chunker` is an immutable value: one may be used from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "store_limits.hpp"

namespace wrenpatch::publisher {

class Chunker {
 public:
  // Bounds of the average chunk length. The upper bound keeps every chunk object, even of
  // incompressible data, under what a client accepts for one download (store_limits.hpp checks
  // the chunks, publish.cpp their objects).
  static constexpr std::uint32_t kMinAverage = store_limits::kMinChunkAverage;
  static constexpr std::uint32_t kMaxAverage = store_limits::kMaxChunkAverage;
  // No chunk is longer than four times the average.
  static constexpr std::uint32_t kMaxLength = store_limits::kMaxChunkLength;

  static constexpr bool valid_average(std::uint32_t average) {
    return average >= kMinAverage && average <= kMaxAverage;
  }

  // `average` must satisfy `valid_average`; values outside are clamped into range.
  explicit Chunker(std::uint32_t average);

  std::uint32_t min_size() const { return min_; }
  std::uint32_t average() const { return average_; }
  std::uint32_t max_size() const { return max_; }

  // Length of the chunk that starts at `data[0]`: a value in [1, max_size()], or 0 for empty data.
  // `data` must hold at least max_size() bytes, or else everything that is left of the stream
  // (then a short final chunk is possible).
  std::size_t cut(std::span<const std::uint8_t> data) const;

 private:
  std::uint32_t min_;
  std::uint32_t average_;
  std::uint32_t max_;
  std::uint64_t mask_small_;  // used before `average_` bytes: harder to match
  std::uint64_t mask_large_;  // used after: easier to match
};

// Chunk lengths of a whole buffer, in order; they add up to `data.size()`.
std::vector<std::size_t> split(const Chunker& chunker, std::span<const std::uint8_t> data);

}  // namespace wrenpatch::publisher
