// The survey as the engine's own steps use it: with the installed record read by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.hpp"
#include "wrenpatch/survey.hpp"

namespace wrenpatch::detail {

// The installed record (nothing when there is none) and, when the survey will be the normal one
// (a record, no marker, no repair), the size and executable bit of each of its files on disk, in
// record order (nothing for a file that cannot be queried). Made while the manifest is on its way,
// so that the survey then needs no query of the disk at all.
struct InstalledState {
  std::optional<Manifest> record;
  std::vector<std::optional<platform::FileInfo>> sizes;  // empty when not queried
};
InstalledState read_installed_state(const std::filesystem::path& game_dir, bool repair);

// `survey` with `record` as the installed record (nothing when there is none). `count_download`
// false leaves `download_total` at 0. With `sizes` (from `read_installed_state`), files are not
// queried again.
Plan survey_with_record(const Patcher& patcher, const Manifest& manifest,
                        const std::optional<Manifest>& record, bool repair,
                        const ProgressFn& progress, bool count_download,
                        const std::vector<std::optional<platform::FileInfo>>* sizes = nullptr);

// `fetch_manifest`, also handing on the manifest's signature file when the patcher has a content
// key (left empty without one).
Result<Manifest> fetch_signed_manifest(const Patcher& patcher, std::string_view platform,
                                       std::string& signature);

}  // namespace wrenpatch::detail
