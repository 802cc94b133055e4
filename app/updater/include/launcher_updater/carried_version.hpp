// The version a launcher release file carries in itself, read from outside bytes (a file the studio
// names, which may be anything): the ELF note of a Linux launcher (version_note.hpp) and the
// version record (VS_VERSIONINFO) of a Windows program or installer. Every offset and size these
// formats hold is checked against the buffer before it is followed; nothing is read outside it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace launcher::updater {

// The descriptor text of the note ".note.wrensagas.version" (owner "WrenSagas", type 1) of an ELF
// file of either class and data encoding, up to its first NUL. Nothing when the file is no ELF
// file, has no such note, or the note holds no printable text of at most 128 characters.
std::optional<std::string> elf_version_note(std::span<const std::uint8_t> bytes);

// What a PE file's version resource says of the product's version.
struct PeVersionRecord {
  // The fixed file info's product version, "1.2.0.0" as four numbers.
  std::optional<std::array<std::uint16_t, 4>> fixed_product_version;
  // The "ProductVersion" string of its first string table that has one (printable ASCII only).
  std::optional<std::string> product_version;
};

// The version resource (type 16) of a PE file (PE32 or PE32+): nothing when the file is no PE
// file or carries no readable version resource.
std::optional<PeVersionRecord> pe_version_record(std::span<const std::uint8_t> bytes);

}  // namespace launcher::updater
