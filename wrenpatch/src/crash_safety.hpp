// What keeps an update crash-safe: the marker `.wren/updating`, durable before the first game file
// changes, and the installed record, durable before the marker goes. The new record is drafted
// beside the old one while the update runs, so that recording the release at the end is one rename.
//
// Order on the disk: marker (data and name) -> staged files and the record's draft flushed ->
// names in the game changed and flushed -> record renamed into place (or written) and flushed ->
// marker removed. A power cut at any point leaves either the marker, which makes the next survey a
// full check, or a record that matches the files on the disk.
#pragma once

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"
#include "wrenpatch/manifest.hpp"

namespace wrenpatch::detail {

// Creates the empty marker and makes its existence durable before anything else changes.
Status write_marker(const std::filesystem::path& game_dir);

// Records the release (`text`, the manifest serialized) in place and makes it durable, then
// removes the draft, the staging folder, the download's kept bytes and the marker. When the record
// cannot be written or flushed, the marker stays.
Status record_and_clean_up(const std::filesystem::path& game_dir, std::string_view text);

// The new record, written beside the old one on a thread of its own while the update runs, and
// flushed with the staged files, so that recording the release at the end is one rename instead of
// writing a text that is tens of megabytes for a large game. Whenever the draft cannot be had, the
// record is written in place at the end as before. A draft that is never used is removed.
class RecordDraft {
 public:
  // Starts writing the draft of `manifest`'s record; both arguments must outlive the draft.
  RecordDraft(const std::filesystem::path& game_dir, const Manifest& manifest);
  RecordDraft(const RecordDraft&) = delete;
  RecordDraft& operator=(const RecordDraft&) = delete;
  ~RecordDraft();

  // Waits for the draft. Its path, which the caller flushes with the staged files, once it is
  // written; nothing when the record will be written in place.
  std::optional<std::filesystem::path> written();

  // The draft renamed onto the record and the new name made durable, or the record written in
  // place; then the clean-up (see `record_and_clean_up`).
  Status record_and_clean_up();

 private:
  // Runs on the thread: nothing once the draft is written, else the text to write in place.
  std::optional<std::string> write_draft();

  const std::filesystem::path& game_dir_;
  const Manifest& manifest_;
  const std::filesystem::path draft_;
  bool drafting_ = false;           // the thread was started
  bool flushed_by_caller_ = false;  // `written` handed the draft out for flushing
  // The text to write in place, when the draft could not be written.
  std::optional<std::string> text_;
  bool used_ = false;
  // Declared last: a draft still being written when the update stops early is waited for here.
  std::future<std::optional<std::string>> pending_;
};

}  // namespace wrenpatch::detail
