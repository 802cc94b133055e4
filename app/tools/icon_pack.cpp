// Build-time tool: packs PNG images into the icon container formats the packaging needs.
//
//   icon_pack ico  OUT.ico  PNG...   Windows icon: every image stored PNG-coded, 32 bits per pixel
//   icon_pack icns OUT.icns PNG...   Apple icon: images of 16, 32, 64, 128, 256, 512 or 1024 pixels
//
// The image sizes are read from each PNG's header.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One input image: the whole file, which is copied unchanged into the container, and the size from
// its header, which fills the directory entry or picks the type code.
struct Png {
  std::string bytes;
  std::uint32_t width = 0, height = 0;
};

// The caller must make sure that four bytes exist from `at` on. The casts to unsigned char keep
// bytes of 0x80 and above from being sign-extended into the higher bits.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

// The 24 bytes asked for below are just enough for the two reads at 16 and 20. An empty file fails
// that test too. The pixel data is not decoded.
bool load(const std::string& file, Png& png) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  png.bytes = s.str();
  // Signature (8 bytes), then the IHDR chunk: length, "IHDR", width, height.
  if (png.bytes.size() < 24 || png.bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      png.bytes.compare(12, 4, "IHDR") != 0) {
    return false;
  }
  png.width = be32(png.bytes, 16);
  png.height = be32(png.bytes, 20);
  return true;
}

void le16(std::string& out, unsigned v) {
  out += char(v & 0xff);
  out += char((v >> 8) & 0xff);
}
// Low half first, so 0x01020304 is written as 04 03 02 01. The ico format uses this order, while
// icns uses `put_be32`.
void le32(std::string& out, std::uint32_t v) {
  le16(out, v & 0xffff);
  le16(out, v >> 16);
}
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xff);
}

std::string ico(const std::vector<Png>& images) {
  std::string out;
  le16(out, 0);  // reserved
  le16(out, 1);  // type: icon
  le16(out, static_cast<unsigned>(images.size()));
  // The image data starts after the 6-byte header and one 16-byte entry per image. With two images
  // the first lies at 38, and if it has 1000 bytes the second lies at 1038.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const Png& p : images) {
    out += char(p.width >= 256 ? 0 : p.width);  // 0 means 256
    out += char(p.height >= 256 ? 0 : p.height);
    out += char(0);  // no palette
    out += char(0);  // reserved
    le16(out, 1);    // colour planes
    le16(out, 32);   // bits per pixel
    le32(out, static_cast<std::uint32_t>(p.bytes.size()));
    le32(out, offset);
    offset += static_cast<std::uint32_t>(p.bytes.size());
  }
  // The order must match the loop above, because the offsets were added up in that order.
  for (const Png& p : images) out += p.bytes;
  return out;
}

// A null result marks a size without a type code. `main` tests for it while loading, so the
// packing loop never appends a null pointer.
const char* icns_type(std::uint32_t size) {
  switch (size) {
    case 16: return "icp4";
    case 32: return "icp5";
    case 64: return "icp6";
    case 128: return "ic07";
    case 256: return "ic08";
    case 512: return "ic09";
    case 1024: return "ic10";
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::string(argv[1]) != "ico" && std::string(argv[1]) != "icns")) {
    std::cerr << "usage: icon_pack ico|icns OUT PNG...\n";
    return 2;
  }
  const std::string format = argv[1];
  std::vector<Png> images;
  for (int i = 3; i < argc; ++i) {
    Png png;
    // `load` comes first, so the sizes are tested only once they have been read.
    if (!load(argv[i], png) || png.width != png.height || png.width == 0 ||
        (format == "ico" && png.width > 256) || (format == "icns" && !icns_type(png.width))) {
      std::cerr << "icon_pack: " << argv[i] << " is not a square PNG of a size " << format
                << " can hold\n";
      // The output is opened only after every image has passed, so a refused image leaves an
      // existing output file as it was.
      return 1;
    }
    images.push_back(std::move(png));
  }
  std::string out;
  if (format == "ico") {
    out = ico(images);
  } else {
    std::string body;
    for (const Png& p : images) {
      body += icns_type(p.width);
      // The length counts the type code and the length field too: a PNG of 1000 bytes gets 1008.
      put_be32(body, 8 + static_cast<std::uint32_t>(p.bytes.size()));
      body += p.bytes;
    }
    out = "icns";
    // The file header follows the same rule, which is why the body is built first.
    put_be32(out, 8 + static_cast<std::uint32_t>(body.size()));
    out += body;
  }
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out;
  return file ? 0 : 1;
}
