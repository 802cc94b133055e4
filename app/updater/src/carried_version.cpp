// Readers of the version a launcher release file carries. Both formats are walked through one
// bounds-checked view: an offset and length from the file are only followed when they fit in what
// is left of the buffer (compared by subtraction, so that no sum can wrap).
#include "launcher_updater/carried_version.hpp"

#include <string_view>

#include "launcher_updater/version_note.hpp"

namespace launcher::updater {
namespace {

// A byte range of the input with little- or big-endian reads that fail instead of reading past it.
class View {
 public:
  View(std::span<const std::uint8_t> bytes, bool big_endian = false)
      : bytes_(bytes), big_(big_endian) {}

  std::size_t size() const { return bytes_.size(); }
  bool has(std::uint64_t at, std::uint64_t length) const {
    return at <= bytes_.size() && length <= bytes_.size() - at;
  }
  // The `length` bytes at `at`, or nothing when they are not all inside.
  std::optional<View> sub(std::uint64_t at, std::uint64_t length) const {
    if (!has(at, length)) return std::nullopt;
    return View(bytes_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(length)),
                big_);
  }
  std::optional<std::uint64_t> uint(std::uint64_t at, int width) const {
    if (!has(at, static_cast<std::uint64_t>(width))) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      const int index = big_ ? i : width - 1 - i;
      value = (value << 8) | bytes_[static_cast<std::size_t>(at) + static_cast<std::size_t>(index)];
    }
    return value;
  }
  std::optional<std::uint16_t> u16(std::uint64_t at) const {
    auto v = uint(at, 2);
    return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
  }
  std::optional<std::uint32_t> u32(std::uint64_t at) const {
    auto v = uint(at, 4);
    return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
  }
  std::uint8_t operator[](std::size_t at) const { return bytes_[at]; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
  bool big_;
};

constexpr std::size_t kMaxVersionText = 128;

bool printable(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionText) return false;
  for (char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::uint64_t align4(std::uint64_t at) { return (at + 3) / 4 * 4; }

// --- ELF
// -------------------------------------------------------------------------------------------

// The version note among the notes of one SHT_NOTE section.
std::optional<std::string> find_note(const View& notes) {
  const std::string_view owner(version_note::kOwner, sizeof version_note::kOwner);  // with its NUL
  std::uint64_t at = 0;
  while (notes.has(at, 12)) {
    const std::uint32_t name_size = *notes.u32(at);
    const std::uint32_t desc_size = *notes.u32(at + 4);
    const std::uint32_t type = *notes.u32(at + 8);
    const std::uint64_t name_at = at + 12;
    const std::uint64_t desc_at = name_at + align4(name_size);
    auto name = notes.sub(name_at, name_size);
    if (!name || !notes.has(desc_at, desc_size)) return std::nullopt;
    auto desc = *notes.sub(desc_at, desc_size);
    const std::string_view name_text(reinterpret_cast<const char*>(name->bytes().data()),
                                     name->size());
    if (type == version_note::kType && name_text == owner) {
      std::string text;
      for (std::uint8_t c : desc.bytes()) {
        if (c == 0) break;
        text += static_cast<char>(c);
      }
      if (printable(text)) return text;
      return std::nullopt;
    }
    at = desc_at + align4(desc_size);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> elf_version_note(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' ||
      bytes[3] != 'F') {
    return std::nullopt;
  }
  const std::uint8_t elf_class = bytes[4];
  const std::uint8_t data = bytes[5];
  if ((elf_class != 1 && elf_class != 2) || (data != 1 && data != 2)) return std::nullopt;
  const View file(bytes, data == 2);
  const bool wide = elf_class == 2;
  const int word = wide ? 8 : 4;

  auto table = file.uint(wide ? 0x28 : 0x20, word);
  auto entry_size = file.u16(wide ? 0x3A : 0x2E);
  auto count = file.u16(wide ? 0x3C : 0x30);
  auto names_index = file.u16(wide ? 0x3E : 0x32);
  if (!table || !entry_size || !count || !names_index) return std::nullopt;
  const std::uint64_t minimum_entry = wide ? 64 : 40;
  if (*entry_size < minimum_entry || *names_index >= *count) return std::nullopt;
  if (!file.has(*table, std::uint64_t{*count} * *entry_size)) return std::nullopt;

  // The fields of section `index`'s header: name offset, type, file offset, size.
  struct Section {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  auto section = [&](std::uint64_t index) {
    const std::uint64_t at = *table + index * *entry_size;
    return Section{*file.u32(at), *file.u32(at + 4), *file.uint(at + (wide ? 24 : 16), word),
                   *file.uint(at + (wide ? 32 : 20), word)};
  };
  const Section names = section(*names_index);
  auto name_table = file.sub(names.offset, names.size);
  if (!name_table) return std::nullopt;
  const std::string_view wanted(version_note::kSection);

  constexpr std::uint32_t kNoteType = 7;  // SHT_NOTE
  for (std::uint64_t i = 0; i < *count; ++i) {
    const Section s = section(i);
    if (s.type != kNoteType) continue;
    // The section's name: NUL-terminated inside the name table.
    if (!name_table->has(s.name, wanted.size() + 1)) continue;
    auto name = *name_table->sub(s.name, wanted.size() + 1);
    if (std::string_view(reinterpret_cast<const char*>(name.bytes().data()), wanted.size()) !=
            wanted ||
        name[wanted.size()] != 0) {
      continue;
    }
    auto notes = file.sub(s.offset, s.size);
    if (!notes) return std::nullopt;
    return find_note(*notes);
  }
  return std::nullopt;
}

// --- PE ----------------------------------------------------------------------------------------

namespace {

// Where the bytes of a relative virtual address range lie in the file: inside one section's raw
// data.
struct PeSections {
  View file;
  View table;  // the section headers, 40 bytes each
  std::uint16_t count = 0;

  std::optional<View> at_rva(std::uint64_t rva, std::uint64_t length) const {
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::uint64_t header = std::uint64_t{i} * 40;
      const std::uint32_t address = *table.u32(header + 12);
      const std::uint32_t raw_size = *table.u32(header + 16);
      const std::uint32_t raw_at = *table.u32(header + 20);
      if (rva < address || rva - address >= raw_size) continue;
      const std::uint64_t into = rva - address;
      if (length > raw_size - into) return std::nullopt;
      return file.sub(std::uint64_t{raw_at} + into, length);
    }
    return std::nullopt;
  }
};

// One block of a version resource: its key, its value's bytes, and the bytes of its children.
struct VersionBlock {
  std::string key;  // ASCII; other characters as '?'
  bool text = false;
  View value;
  View children;
  std::uint64_t length = 0;
};

std::optional<VersionBlock> read_block(const View& data, std::uint64_t at) {
  auto length = data.u16(at);
  auto value_length = data.u16(at + 2);
  auto type = data.u16(at + 4);
  if (!length || !value_length || !type || *length < 6) return std::nullopt;
  auto block = data.sub(at, *length);
  if (!block) return std::nullopt;
  VersionBlock out{"", *type == 1, View({}), View({}), *length};
  std::uint64_t pos = 6;
  while (true) {
    auto c = block->u16(pos);
    if (!c) return std::nullopt;
    pos += 2;
    if (*c == 0) break;
    out.key += *c < 0x80 ? static_cast<char>(*c) : '?';
  }
  pos = align4(pos);
  // A text value's length counts characters (some writers count bytes): it is read up to its NUL
  // below, so only its start matters and its end is the block's.
  std::uint64_t value_bytes = out.text ? std::uint64_t{*value_length} * 2 : *value_length;
  if (pos > block->size()) pos = block->size();
  if (value_bytes > block->size() - pos) value_bytes = block->size() - pos;
  out.value = *block->sub(pos, value_bytes);
  std::uint64_t children_at = align4(pos + value_bytes);
  if (children_at > block->size()) children_at = block->size();
  out.children = *block->sub(children_at, block->size() - children_at);
  return out;
}

// Calls `each` for every block among `children`; stops at the first that does not fit.
template <typename Each>
void for_each_block(const View& children, Each each) {
  std::uint64_t at = 0;
  while (children.has(at, 6)) {
    auto block = read_block(children, at);
    if (!block) return;
    each(*block);
    at = align4(at + block->length);
  }
}

std::optional<std::string> ascii_text(const View& value) {
  std::string text;
  for (std::uint64_t at = 0; value.has(at, 2); at += 2) {
    const std::uint16_t c = *value.u16(at);
    if (c == 0) break;
    if (c >= 0x80) return std::nullopt;
    text += static_cast<char>(c);
  }
  if (!printable(text)) return std::nullopt;
  return text;
}

std::optional<PeVersionRecord> read_version_info(const View& info) {
  auto root = read_block(info, 0);
  if (!root || root->key != "VS_VERSION_INFO") return std::nullopt;
  PeVersionRecord record;
  constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
  if (root->value.size() >= 52 && *root->value.u32(0) == kFixedSignature) {
    const std::uint32_t high = *root->value.u32(16);
    const std::uint32_t low = *root->value.u32(20);
    record.fixed_product_version = std::array<std::uint16_t, 4>{
        static_cast<std::uint16_t>(high >> 16), static_cast<std::uint16_t>(high & 0xFFFF),
        static_cast<std::uint16_t>(low >> 16), static_cast<std::uint16_t>(low & 0xFFFF)};
  }
  for_each_block(root->children, [&](const VersionBlock& file_info) {
    if (file_info.key != "StringFileInfo") return;
    for_each_block(file_info.children, [&](const VersionBlock& table) {
      for_each_block(table.children, [&](const VersionBlock& entry) {
        if (record.product_version || entry.key != "ProductVersion") return;
        record.product_version = ascii_text(entry.value);
      });
    });
  });
  return record;
}

// The first entry of a resource directory that is (`subdirectory`) or is not a directory, with
// the given id when `id` is set; its offset in the resource section.
std::optional<std::uint32_t> directory_entry(const View& resources, std::uint32_t directory,
                                             std::optional<std::uint32_t> id, bool subdirectory) {
  auto named = resources.u16(std::uint64_t{directory} + 12);
  auto ids = resources.u16(std::uint64_t{directory} + 14);
  if (!named || !ids) return std::nullopt;
  const std::uint64_t first = std::uint64_t{directory} + 16;
  for (std::uint32_t i = 0; i < std::uint32_t{*named} + *ids; ++i) {
    auto name = resources.u32(first + std::uint64_t{i} * 8);
    auto target = resources.u32(first + std::uint64_t{i} * 8 + 4);
    if (!name || !target) return std::nullopt;
    if (id && ((*name & 0x80000000U) != 0 || *name != *id)) continue;
    const bool is_directory = (*target & 0x80000000U) != 0;
    if (is_directory != subdirectory) continue;
    return *target & 0x7FFFFFFFU;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PeVersionRecord> pe_version_record(std::span<const std::uint8_t> bytes) {
  const View file(bytes);
  if (file.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') return std::nullopt;
  const std::uint32_t pe = *file.u32(0x3C);
  auto signature = file.u32(pe);
  if (!signature || *signature != 0x00004550) return std::nullopt;  // "PE\0\0"
  const std::uint64_t coff = std::uint64_t{pe} + 4;
  auto section_count = file.u16(coff + 2);
  auto optional_size = file.u16(coff + 16);
  if (!section_count || !optional_size) return std::nullopt;
  const std::uint64_t optional_at = coff + 20;
  auto optional = file.sub(optional_at, *optional_size);
  if (!optional) return std::nullopt;
  auto magic = optional->u16(0);
  if (!magic || (*magic != 0x10B && *magic != 0x20B)) return std::nullopt;
  const std::uint64_t directories = *magic == 0x20B ? 112 : 96;
  auto directory_count = optional->u32(directories - 4);
  constexpr std::uint32_t kResourceDirectory = 2;
  if (!directory_count || *directory_count <= kResourceDirectory) return std::nullopt;
  auto resource_rva = optional->u32(directories + kResourceDirectory * 8);
  auto resource_size = optional->u32(directories + kResourceDirectory * 8 + 4);
  if (!resource_rva || !resource_size || *resource_size == 0) return std::nullopt;

  auto table = file.sub(optional_at + *optional_size, std::uint64_t{*section_count} * 40);
  if (!table) return std::nullopt;
  const PeSections sections{file, *table, *section_count};
  auto resources = sections.at_rva(*resource_rva, *resource_size);
  if (!resources) return std::nullopt;

  // The resource tree: type 16 (version), then its first name, then its first language.
  constexpr std::uint32_t kVersionType = 16;
  auto names = directory_entry(*resources, 0, kVersionType, true);
  auto languages = names ? directory_entry(*resources, *names, std::nullopt, true) : std::nullopt;
  auto leaf =
      languages ? directory_entry(*resources, *languages, std::nullopt, false) : std::nullopt;
  if (!leaf) return std::nullopt;
  auto data_rva = resources->u32(*leaf);
  auto data_size = resources->u32(std::uint64_t{*leaf} + 4);
  if (!data_rva || !data_size) return std::nullopt;
  auto info = sections.at_rva(*data_rva, *data_size);
  if (!info) return std::nullopt;
  return read_version_info(*info);
}

}  // namespace launcher::updater
