// The player's download speed choice: one limit for the whole launcher, which every command's
// Patcher shares (so a change reaches an update that is running), kept between starts in a small
// settings file of the launcher's data folder.
//
// Thread-safety: every function may be called from any thread; the limit is the engine's
// RateLimit, changed in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "config.hpp"
#include "settings.hpp"
#include "shell.hpp"
#include "wrenpatch/error.hpp"
#include "wrenpatch/rate_limit.hpp"

namespace launcher {

// Its key for the download speed limit, in bytes per second (0 or missing: no limit).
inline constexpr std::string_view kDownloadSpeedKey = "download_speed";

// The launcher's one limit.
const std::shared_ptr<wrenpatch::RateLimit>& download_limit();

// The saved limit in the data folder: 0 when none is saved, or when the file cannot be read or
// does not hold a whole number from 0 to wrenpatch::kMaxRate there.
std::uint64_t saved_download_speed(const std::filesystem::path& data_dir);

// Saves the limit in the data folder (creating the folder), keeping every other setting the file
// holds; the file is replaced in one step, never left half-written. On failure the file is as it
// was.
wrenpatch::Status save_download_speed(const std::filesystem::path& data_dir,
                                      std::uint64_t bytes_per_second);

// Sets the launcher's limit to the one saved in the app's data folder (no limit when none is),
// unless it is that already; gives the limit.
const std::shared_ptr<wrenpatch::RateLimit>& load_download_limit(const shell::App& app);

// The `download_speed` command. Without arguments it gives the saved limit,
// {"bytes_per_second": N}. With "bytes_per_second" (a whole number from 0, no limit, to
// wrenpatch::kMaxRate) it sets the launcher's limit at once, for a download that is running too,
// and then saves it; it gives the limit set, or fails with the reason it could not be saved (the
// limit still holds until the launcher ends). Any other value is refused before anything changes.
shell::CommandResult download_speed(const Config& config, const shell::Json& args,
                                    shell::App& app);

}  // namespace launcher
