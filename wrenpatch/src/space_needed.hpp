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

// Ends a move of the game to `to` on another file system before anything is written there when a
// copy of the files that `manifest` lists and `extra` bytes of the engine's own do not fit: an
// error of the kind `Error::Kind::disk_space`, a sentence for the player naming the shortfall and
// the room there is. Room that cannot be read lets it go ahead.
Status check_room_to_move(const std::filesystem::path& to, const Manifest& manifest,
                          std::uint64_t extra);

}  // namespace wrenpatch::detail
