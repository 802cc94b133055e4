// A program that carries a launcher version note the way the Linux launcher does, with a
// placeholder long enough for any version the tests write over it.
#include "launcher_updater/version_note.hpp"
#include "version_note_placeholder.hpp"

WREN_VERSION_NOTE(WREN_TEST_VERSION_NOTE_PLACEHOLDER);

int main() { return 0; }
