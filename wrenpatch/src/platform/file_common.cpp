// The parts of the file layer that need nothing but `File` itself, the same on every system.
#include <algorithm>

#include "platform/file.hpp"

namespace wrenpatch::platform {

Result<std::string> read_file(const fs::path& path, std::size_t spare) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string out;
  auto size = file->size();
  // The size only saves reallocations: a failed query is ignored, and a file that grows meanwhile
  // is still read to its end.
  if (size) out.reserve(*size + spare);
  char buf[65536];
  for (;;) {
    auto n = file->read(buf, sizeof buf);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    // Counting the spare with this piece leaves it free after the append: with a spare of 100, a
    // full first piece needs 65636 bytes. Doubling keeps repeated growth cheap.
    if (out.capacity() - out.size() < *n + spare) {
      out.reserve(std::max(2 * out.capacity(), out.size() + *n + spare));
    }
    out.append(buf, *n);
  }
  return out;
}

}  // namespace wrenpatch::platform
