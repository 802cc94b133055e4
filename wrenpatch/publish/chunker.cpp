#include "chunker.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace wrenpatch::publisher {

namespace {

// splitmix64 over a fixed seed: 256 well-mixed 64-bit values, the same on every build.
constexpr std::array<std::uint64_t, 256> make_gear_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x5772656e50617463ull;
  for (auto& entry : table) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    entry = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = make_gear_table();

// The top `bits` bits of a 64-bit word. The gear hash shifts left by one per byte, so its top bits
// are influenced by the last 64 bytes, the widest window it has.
constexpr std::uint64_t top_bits(unsigned bits) { return ~std::uint64_t{0} << (64 - bits); }

}  // namespace

Chunker::Chunker(std::uint32_t average) {
  average_ = std::clamp(average, kMinAverage, kMaxAverage);
  min_ = average_ / 4;
  max_ = average_ * 4;
  // A cut at a given position happens with probability 2^-bits; normalization moves two bits from
  // one side of the average to the other.
  const unsigned bits = static_cast<unsigned>(std::bit_width(average_) - 1);
  mask_small_ = top_bits(bits + 2);
  mask_large_ = top_bits(bits - 2);
}

std::size_t Chunker::cut(std::span<const std::uint8_t> data) const {
  std::size_t n = std::min<std::size_t>(data.size(), max_);
  if (n <= min_) return n;
  const std::size_t normal = std::min<std::size_t>(n, average_);
  const std::uint8_t* p = data.data();
  std::uint64_t hash = 0;
  std::size_t i = min_;
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[p[i]];
    if ((hash & mask_small_) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    hash = (hash << 1) + kGear[p[i]];
    if ((hash & mask_large_) == 0) return i + 1;
  }
  return n;
}

std::vector<std::size_t> split(const Chunker& chunker, std::span<const std::uint8_t> data) {
  std::vector<std::size_t> lengths;
  while (!data.empty()) {
    std::size_t len = chunker.cut(data);
    lengths.push_back(len);
    data = data.subspan(len);
  }
  return lengths;
}

}  // namespace wrenpatch::publisher
