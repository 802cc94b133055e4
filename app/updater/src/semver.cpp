// The launcher's versions (see launcher_updater/semver.hpp): what the base part's semantic
// versions leave to the launcher.
#include "launcher_updater/semver.hpp"

namespace launcher::updater {

std::string_view strip_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

}  // namespace launcher::updater
