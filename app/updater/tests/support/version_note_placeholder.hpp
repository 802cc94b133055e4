// The version text of the note test program (version_note_program.cpp): 63 characters that the
// tests overwrite in a copy with the version they need (fixtures' with_version_note).
#pragma once

#define WREN_TEST_VERSION_NOTE_PLACEHOLDER \
  "version-note-placeholder-0123456789abcdefghijklmnopqrstuvwxyz.."
