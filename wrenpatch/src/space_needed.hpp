// The room an update needs on the game folder's file system, checked before it starts (the
// estimate itself is `disk_needed` in wrenpatch/apply.hpp).
#pragma once

#include <filesystem>

#include "wrenpatch/error.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/survey.hpp"

namespace wrenpatch::detail {

// Ends the update before anything is written or downloaded when it cannot fit on the game
// folder's file system: an error of the kind `Error::Kind::disk_space` naming the shortfall and
// the room there is. Room that cannot be read lets it go ahead.
Status check_disk_space(const std::filesystem::path& game_dir, const Manifest& manifest,
                        const Plan& plan);

}  // namespace wrenpatch::detail
