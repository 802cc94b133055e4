// Applying an update: stage, download, verify, move into place, remove obsolete files, record.
#pragma once

#include "wrenpatch/error.hpp"
#include "wrenpatch/manifest.hpp"
#include "wrenpatch/patcher.hpp"
#include "wrenpatch/progress.hpp"
#include "wrenpatch/survey.hpp"

namespace wrenpatch {

// Brings the game folder to `manifest` as `plan` says. Blocks until done. Crash-safe: the marker
// `.wren/updating` exists (durably) before any game file changes and is removed only after the
// record is written; an interrupted run is resumed by the next survey and apply.
Status apply(const Patcher& patcher, const Manifest& manifest, const Plan& plan,
             const ProgressFn& progress);

}  // namespace wrenpatch
