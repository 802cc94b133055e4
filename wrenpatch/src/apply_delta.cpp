#include "apply_delta.hpp"

// The frame header's window size is read with zstd's advanced API (exported by the library).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <memory>
#include <string>

#include "store_limits.hpp"

namespace wrenpatch::detail {

namespace {

using store_limits::kMaxDeltaBaseBytes;
using store_limits::kMaxDeltaWindowLog;

struct DctxFree {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

std::unexpected<Error> refuse(std::string why) {
  return std::unexpected(Error("delta refused: " + why, Error::Kind::bad_delta));
}

}  // namespace

Status apply_delta(std::string_view base, std::string_view delta, std::span<char> target) {
  if (base.size() > kMaxDeltaBaseBytes) {
    return refuse("bases of " + std::to_string(base.size()) + " bytes, more than the limit of " +
                  std::to_string(kMaxDeltaBaseBytes));
  }
  // The frame's header is checked before anything is decoded: the one-pass decoder below does not
  // apply ZSTD_d_windowLogMax itself (only the streaming one does), so the bound is enforced here.
  ZSTD_frameHeader header;
  const std::size_t head = ZSTD_getFrameHeader(&header, delta.data(), delta.size());
  if (ZSTD_isError(head)) return refuse(std::string("zstd: ") + ZSTD_getErrorName(head));
  if (head != 0) return refuse("truncated");
  if (header.frameType != ZSTD_frame) return refuse("not a zstd frame");
  if (header.windowSize > (std::uint64_t{1} << kMaxDeltaWindowLog)) {
    return refuse("a window of " + std::to_string(header.windowSize) +
                  " bytes, more than the limit of " +
                  std::to_string(std::uint64_t{1} << kMaxDeltaWindowLog));
  }
  if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return refuse("no content size");
  if (header.frameContentSize != target.size()) {
    return refuse("makes " + std::to_string(header.frameContentSize) + " bytes, not the chunk's " +
                  std::to_string(target.size()));
  }
  const std::size_t frame = ZSTD_findFrameCompressedSize(delta.data(), delta.size());
  if (ZSTD_isError(frame)) return refuse(std::string("zstd: ") + ZSTD_getErrorName(frame));
  if (frame != delta.size()) return refuse("bytes after its frame");

  // One decoder per thread, reset for each delta: a worker applies many.
  thread_local const std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return refuse("zstd: out of memory");
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
  for (const std::size_t step :
       {ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxDeltaWindowLog),
        ZSTD_DCtx_refPrefix(dctx.get(), base.data(), base.size())}) {
    if (ZSTD_isError(step)) return refuse(std::string("zstd: ") + ZSTD_getErrorName(step));
  }
  const std::size_t made =
      ZSTD_decompressDCtx(dctx.get(), target.data(), target.size(), delta.data(), delta.size());
  if (ZSTD_isError(made)) return refuse(std::string("zstd: ") + ZSTD_getErrorName(made));
  if (made != target.size()) return refuse("decodes to " + std::to_string(made) + " bytes");
  return {};
}

}  // namespace wrenpatch::detail
