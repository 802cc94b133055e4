// The version a Linux launcher build carries in its own file, for the release tool to read: an ELF
// note in the section ".note.wrensagas.version", owner "WrenSagas", type 1, whose descriptor is the
// version text followed by at least one NUL (padded to four bytes). The section is allocated, so
// `strip` keeps it.
//
// WREN_VERSION_NOTE("1.2.0") at namespace scope in one source file of a program embeds it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace launcher::updater::version_note {

inline constexpr char kSection[] = ".note.wrensagas.version";
inline constexpr char kOwner[] = "WrenSagas";  // with its NUL: 10 bytes, padded to 12
inline constexpr std::uint32_t kType = 1;

// The note as the ELF format lays it out: three 32-bit words, then the owner and the descriptor,
// each padded to a multiple of four bytes.
template <std::size_t DescBytes>
struct Note {
  std::uint32_t name_size;
  std::uint32_t desc_size;
  std::uint32_t type;
  char name[12];
  char desc[DescBytes];
};

// The descriptor's size for a version text of `length` characters: the text, one NUL, padding.
constexpr std::size_t desc_bytes(std::size_t length) { return (length + 1 + 3) / 4 * 4; }

template <std::size_t DescBytes, std::size_t TextBytes>
constexpr Note<DescBytes> make_note(const char (&text)[TextBytes]) {
  Note<DescBytes> note{sizeof kOwner, DescBytes, kType, {}, {}};
  for (std::size_t i = 0; i < sizeof kOwner; ++i) note.name[i] = kOwner[i];
  for (std::size_t i = 0; i + 1 < TextBytes; ++i) note.desc[i] = text[i];
  return note;
}

}  // namespace launcher::updater::version_note

#define WREN_VERSION_NOTE(text)                                                                    \
  [[gnu::used, gnu::section(".note.wrensagas.version"), gnu::aligned(4)]] constexpr ::launcher::   \
      updater::version_note::Note<::launcher::updater::version_note::desc_bytes(sizeof(text) - 1)> \
          wren_version_note = ::launcher::updater::version_note::make_note<                        \
              ::launcher::updater::version_note::desc_bytes(sizeof(text) - 1)>(text)
