#include "make_delta.hpp"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "store_limits.hpp"

namespace wrenpatch::publisher {

namespace {

struct CctxFree {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};

Error zstd_error(std::size_t code) {
  return Error(std::string("zstd: ") + ZSTD_getErrorName(code));
}

}  // namespace

Result<std::string> make_delta(std::string_view base, std::string_view target, int level) {
  using store_limits::kMaxChunkSize;
  using store_limits::kMaxDeltaBaseBytes;
  if (base.size() > kMaxDeltaBaseBytes) {
    return fail("bases of " + std::to_string(base.size()) + " bytes, more than the limit of " +
                std::to_string(kMaxDeltaBaseBytes));
  }
  if (target.empty() || target.size() > kMaxChunkSize) {
    return fail("a chunk of " + std::to_string(target.size()) + " bytes has no delta");
  }
  const std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return fail("zstd: out of memory");
  // The smallest window (a power of two, at least zstd's least) that spans bases and target; by
  // the limits above it is at most kMaxDeltaWindowLog. zstd shrinks it no further than that for
  // the sizes it is told.
  const std::uint64_t span = base.size() + target.size();
  const int window = std::max(static_cast<int>(std::bit_width(span - 1)),
                              ZSTD_cParam_getBounds(ZSTD_c_windowLog).lowerBound);
  static_assert(std::bit_width(kMaxDeltaBaseBytes + kMaxChunkSize - 1) <=
                store_limits::kMaxDeltaWindowLog);
  for (const auto& [param, value] :
       {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_windowLog, window},
        std::pair{ZSTD_c_enableLongDistanceMatching, 1}, std::pair{ZSTD_c_contentSizeFlag, 1},
        std::pair{ZSTD_c_checksumFlag, 1}, std::pair{ZSTD_c_nbWorkers, 0}}) {
    const std::size_t set = ZSTD_CCtx_setParameter(cctx.get(), param, value);
    if (ZSTD_isError(set)) return std::unexpected(zstd_error(set));
  }
  // The prefix holds for the next frame only, so it is set after the parameters, just before it.
  const std::size_t referenced = ZSTD_CCtx_refPrefix(cctx.get(), base.data(), base.size());
  if (ZSTD_isError(referenced)) return std::unexpected(zstd_error(referenced));
  std::string out(ZSTD_compressBound(target.size()), '\0');
  const std::size_t packed =
      ZSTD_compress2(cctx.get(), out.data(), out.size(), target.data(), target.size());
  if (ZSTD_isError(packed)) return std::unexpected(zstd_error(packed));
  if (packed > kMaxChunkSize) {
    return fail("a delta of " + std::to_string(packed) + " bytes, more than a client accepts");
  }
  out.resize(packed);
  return out;
}

}  // namespace wrenpatch::publisher
