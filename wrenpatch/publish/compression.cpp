#include "compression.hpp"

#include <zlib.h>
#include <zstd.h>

namespace wrenpatch::publisher {

Result<std::string> gunzip(std::string_view packed, std::uint64_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return fail("gzip: cannot start the decompressor");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buffer[1 << 16];
  int status = Z_OK;
  while (status == Z_OK && out.size() <= limit) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  if (out.size() > limit) return fail("it unpacks to more than a client accepts");
  if (status != Z_STREAM_END) return fail("it is not one whole gzip member");
  if (stream.avail_in != 0) return fail("bytes follow its gzip member");
  return out;
}

Result<std::string> unzstd(std::string_view packed, std::uint64_t limit) {
  const unsigned long long size = ZSTD_getFrameContentSize(packed.data(), packed.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
    return fail("it is not a zstd frame that states its length");
  }
  if (size > limit) return fail("it unpacks to more than a client accepts");
  if (ZSTD_findFrameCompressedSize(packed.data(), packed.size()) != packed.size()) {
    return fail("it is not exactly one zstd frame");
  }
  std::string out(static_cast<std::size_t>(size), '\0');
  const std::size_t got = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
  if (ZSTD_isError(got)) return fail(std::string("zstd: ") + ZSTD_getErrorName(got));
  if (got != size) return fail("it unpacks to another length than it states");
  return out;
}

Result<std::string> zstd_frame(std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t packed = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  if (ZSTD_isError(packed)) return fail(std::string("zstd: ") + ZSTD_getErrorName(packed));
  out.resize(packed);
  return out;
}

}  // namespace wrenpatch::publisher
