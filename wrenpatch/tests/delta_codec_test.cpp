// A delta made by the publisher and applied by the engine.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "apply_delta.hpp"
#include "digest.hpp"
#include "make_delta.hpp"
#include "store_limits.hpp"

namespace wrenpatch {
namespace {

using detail::apply_delta;
using publisher::make_delta;

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      bytes[i + j] = static_cast<char>(word >> 8 * j);
    }
  }
  return bytes;
}

// The old bytes with small edits spread over them: bytes overwritten, inserted and removed at
// 64 places, as a new build changes values all over a packed file.
std::string with_scattered_edits(const std::string& old) {
  std::string edited = old;
  std::mt19937_64 random(7);
  for (int i = 0; i < 64; ++i) {
    const std::size_t at = random() % (edited.size() - 64);
    switch (i % 3) {
      case 0:
        edited.replace(at, 12, random_bytes(12, random()));
        break;
      case 1:
        edited.insert(at, random_bytes(1 + random() % 40, random()));
        break;
      default:
        edited.erase(at, 1 + random() % 40);
    }
  }
  return edited;
}

// The chunk made from a delta, or the error.
Result<std::string> applied(std::string_view base, std::string_view delta, std::size_t size) {
  std::string target(size, '\0');
  if (auto status = apply_delta(base, delta, target); !status) {
    return std::unexpected(status.error());
  }
  return target;
}

struct Pair {
  std::string base;
  std::string target;
  std::string delta;
};

// Bases of three old chunks (4 MiB in all), and the new chunk at their place after edits.
const Pair& sample() {
  static const Pair pair = [] {
    Pair p;
    p.base = random_bytes(4u << 20, 1);
    p.target = with_scattered_edits(p.base);
    auto delta = make_delta(p.base, p.target, 3);
    EXPECT_TRUE(delta) << delta.error().to_string();
    if (delta) p.delta = std::move(*delta);
    return p;
  }();
  return pair;
}

TEST(Delta, MakesTheChunkFromItsBasesInFarFewerBytesThanTheChunkAlone) {
  const Pair& p = sample();
  ASSERT_FALSE(p.delta.empty());
  std::string alone(ZSTD_compressBound(p.target.size()), '\0');
  alone.resize(ZSTD_compress(alone.data(), alone.size(), p.target.data(), p.target.size(), 3));
  // Random bytes do not compress on their own; what the edits add is all the delta has to carry.
  EXPECT_LT(p.delta.size() * 10, alone.size()) << p.delta.size() << " against " << alone.size();

  auto made = applied(p.base, p.delta, p.target.size());
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(detail::blake3_hex(*made), detail::blake3_hex(p.target));

  // The frame states the chunk's size and carries a checksum.
  EXPECT_EQ(ZSTD_getFrameContentSize(p.delta.data(), p.delta.size()), p.target.size());
  EXPECT_NE(static_cast<unsigned char>(p.delta[4]) & 0x04, 0);

  // A small chunk against a small base, and one against no base at all.
  for (const auto& [base, target] : {std::pair<std::string, std::string>{"abcdefgh", "abXdefgh"},
                                     std::pair<std::string, std::string>{"", "no base"}}) {
    SCOPED_TRACE(target);
    auto delta = make_delta(base, target, 19);
    ASSERT_TRUE(delta) << delta.error().to_string();
    auto small = applied(base, *delta, target.size());
    ASSERT_TRUE(small) << small.error().to_string();
    EXPECT_EQ(*small, target);
  }
}

// Against other bases than its own a delta fails or makes other bytes, which the chunk's digest
// then refuses; it never reads outside what it was given.
TEST(Delta, WrongBasesGiveAnErrorOrOtherBytes) {
  const Pair& p = sample();
  std::string changed = p.base;
  changed[changed.size() / 2] ^= 1;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"one byte changed", changed},
      {"other bytes of the same length", random_bytes(p.base.size(), 2)},
      {"the bases shortened", p.base.substr(0, p.base.size() - 4096)},
      {"the bases with a byte more at their end", p.base + "x"},
      {"no bases", ""},
  };
  for (const auto& [name, base] : cases) {
    SCOPED_TRACE(name);
    auto made = applied(base, p.delta, p.target.size());
    if (made) {
      EXPECT_NE(detail::blake3_hex(*made), detail::blake3_hex(p.target));
    } else {
      EXPECT_EQ(made.error().kind(), Error::Kind::bad_delta);
    }
  }
}

// Sets the window that the frame's header states: the single-segment flag cleared and a window
// descriptor of 2^log bytes inserted after the header's first byte. The blocks stay as they were,
// so only the check of the window can refuse the frame.
std::string with_window(std::string frame, int log) {
  EXPECT_NE(static_cast<unsigned char>(frame[4]) & 0x20, 0) << "not a single-segment frame";
  EXPECT_EQ(static_cast<unsigned char>(frame[4]) >> 6, 2) << "not a 4-byte content size";
  frame[4] = static_cast<char>(frame[4] & ~0x20);
  frame.insert(5, 1, static_cast<char>((log - 10) << 3));
  return frame;
}

TEST(Delta, RefusesFramesItMustNotDecode) {
  const Pair& p = sample();
  const std::size_t size = p.target.size();
  const std::uint64_t bound = std::uint64_t{1} << store_limits::kMaxDeltaWindowLog;
  std::string unknown_size(ZSTD_compressBound(size), '\0');
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    unknown_size.resize(
        ZSTD_compress2(cctx, unknown_size.data(), unknown_size.size(), p.target.data(), size));
    ZSTD_freeCCtx(cctx);
  }
  struct Case {
    const char* name;
    std::string delta;
    std::size_t size;
    std::string error;  // the refusal's text
  };
  const std::vector<Case> cases = {
      {"a window over the bound", with_window(p.delta, store_limits::kMaxDeltaWindowLog + 1), size,
       "a window of " + std::to_string(bound * 2) + " bytes, more than the limit of " +
           std::to_string(bound)},
      {"a chunk one byte shorter", p.delta, size - 1,
       "makes " + std::to_string(size) + " bytes, not the chunk's " + std::to_string(size - 1)},
      {"a chunk one byte longer", p.delta, size + 1,
       "makes " + std::to_string(size) + " bytes, not the chunk's " + std::to_string(size + 1)},
      {"no content size", unknown_size, size, "no content size"},
      {"truncated by a byte", p.delta.substr(0, p.delta.size() - 1), size,
       "zstd: Src size is incorrect"},
      {"truncated to half", p.delta.substr(0, p.delta.size() / 2), size,
       "zstd: Src size is incorrect"},
      {"only the start of the header", p.delta.substr(0, 5), size, "truncated"},
      {"empty", "", size, "truncated"},
      {"not zstd", "WRENDIDX and more", size, "zstd: Unknown frame descriptor"},
      {"a skippable frame", std::string("\x50\x2a\x4d\x18\x01\x00\x00\x00x", 9), size,
       "not a zstd frame"},
      {"bytes after the frame", p.delta + "x", size, "bytes after its frame"},
      {"two frames", p.delta + p.delta, size, "bytes after its frame"},
      {"a damaged block",
       [&] {
         std::string d = p.delta;
         d[d.size() / 2] ^= 0x55;
         return d;
       }(),
       size, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = applied(p.base, c.delta, c.size);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), Error::Kind::bad_delta);
    if (!c.error.empty()) {
      EXPECT_EQ(made.error().to_string(), "delta refused: " + c.error);
    }
  }
  // The window's own bound is accepted: the frame is the same bytes as before but for its header.
  auto at_bound = applied(p.base, with_window(p.delta, store_limits::kMaxDeltaWindowLog), size);
  ASSERT_TRUE(at_bound) << at_bound.error().to_string();
  EXPECT_EQ(*at_bound, p.target);
}

TEST(Delta, RefusesBasesAndChunksOverTheLimits) {
  const std::string too_many(store_limits::kMaxDeltaBaseBytes + 1, 'b');
  auto made = make_delta(too_many, "target", 3);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), "bases of 67108865 bytes, more than the limit of 67108864");
  auto applied_over = applied(too_many, sample().delta, sample().target.size());
  ASSERT_FALSE(applied_over);
  EXPECT_EQ(applied_over.error().kind(), Error::Kind::bad_delta);
  EXPECT_EQ(applied_over.error().to_string(),
            "delta refused: bases of 67108865 bytes, more than the limit of 67108864");
  auto empty = make_delta("base", "", 3);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "a chunk of 0 bytes has no delta");
}

}  // namespace
}  // namespace wrenpatch
