// The player's settings: one small JSON object in the launcher's local data folder, holding what
// the player chose (the download speed, where the game goes, a paused update). Deployment settings
// are compiled in (config.hpp) and never read from here.
//
// Every writer goes through `change_settings`, which holds one lock for the process across the
// read and the write, so that two commands changing different keys at once keep both changes.
// Keys the launcher does not know are kept as they are.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shell.hpp"
#include "wrenpatch/error.hpp"

namespace launcher {

inline constexpr std::string_view kSettingsFile = "settings.json";

// The settings object in `data_dir`: an empty object when there is no file, or it is too large,
// cannot be read or does not hold a JSON object. Readers check each value they take.
shell::Json read_settings(const std::filesystem::path& data_dir);

// Reads the settings, lets `change` edit the object and writes it back in one step (a draft
// flushed and renamed over the file), creating `data_dir` when needed. On failure the file is as
// it was. `change` must not call back into the settings.
wrenpatch::Status change_settings(const std::filesystem::path& data_dir,
                                  const std::function<void(shell::Json&)>& change);

// Paths as the settings keep them: UTF-8 text, on every system.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace launcher
