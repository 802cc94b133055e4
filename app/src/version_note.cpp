// The Linux launcher's version in its own file, for `wrenpatch launcher-release` to compare with
// the version it is released as: an ELF note (launcher_updater/version_note.hpp) made from this
// build's version.
#include "launcher_updater/version_note.hpp"

WREN_VERSION_NOTE(WREN_LAUNCHER_VERSION);
