// The marker, the record's draft and the final record of an update (see crash_safety.hpp).
#include "crash_safety.hpp"

#include <system_error>
#include <utility>

#include "platform/file.hpp"
#include "wrenpatch/game_layout.hpp"

namespace wrenpatch::detail {

namespace {

namespace fs = std::filesystem;

// Flushes a file's data to the disk.
Status sync_file(const fs::path& path) {
  auto file = platform::File::open_write(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->sync();
}

// Where the new record is drafted (see RecordDraft).
fs::path record_draft_path(const fs::path& game_dir) { return draft_path(installed_path(game_dir)); }

// After the record, which is durable by now: the staging folder, the download's kept bytes and the
// marker removed (failures are ignored: the marker then makes the next survey a full check).
void clean_up(const fs::path& game_dir) {
  (void)platform::remove_tree(staging_dir(game_dir));
  (void)platform::remove_tree(partial_dir(game_dir));
  if (platform::remove_file(marker_path(game_dir))) (void)platform::sync_dir(engine_dir(game_dir));
}

}  // namespace

// Creates the empty marker and makes its existence durable before anything else changes.
Status write_marker(const fs::path& game_dir) {
  const fs::path marker = marker_path(game_dir);
  {
    auto file = platform::File::create_truncate(marker);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto synced = file->sync(); !synced) return synced;
  }
  if (auto synced = platform::sync_dir(engine_dir(game_dir)); !synced) return synced;
  return platform::sync_dir(game_dir);
}

Status record_and_clean_up(const fs::path& game_dir, std::string_view text) {
  if (auto written = write_installed_text(game_dir, text); !written) return written;
  // The record, bytes and name (a first record is a new entry of the engine folder), must be on
  // the disk before the marker disappears from it; when it cannot be flushed, the marker stays.
  if (auto synced = sync_file(installed_path(game_dir)); !synced) return synced;
  if (auto synced = platform::sync_dir(engine_dir(game_dir)); !synced) return synced;
  // A draft that an interrupted run left behind (see RecordDraft) is of no use any more.
  if (const fs::path draft = record_draft_path(game_dir); platform::exists(draft)) {
    (void)platform::remove_file(draft);
  }
  clean_up(game_dir);
  return {};
}

RecordDraft::RecordDraft(const fs::path& game_dir, const Manifest& manifest)
    : game_dir_(game_dir), manifest_(manifest), draft_(record_draft_path(game_dir)) {
  try {
    pending_ = std::async(std::launch::async, [this] { return write_draft(); });
    drafting_ = true;
  } catch (const std::system_error&) {
  }
}

RecordDraft::~RecordDraft() {
  if (pending_.valid()) pending_.wait();
  if (!used_) (void)platform::remove_file(draft_);
}

std::optional<fs::path> RecordDraft::written() {
  if (pending_.valid()) text_ = pending_.get();
  if (!drafting_ || text_) return std::nullopt;
  flushed_by_caller_ = true;
  return draft_;
}

Status RecordDraft::record_and_clean_up() {
  if (pending_.valid()) text_ = pending_.get();
  // The draft's bytes must be on the disk before its name replaces the record.
  const bool durable = flushed_by_caller_ || (drafting_ && !text_ && sync_file(draft_));
  if (drafting_ && !text_ && durable &&
      platform::rename_replace(draft_, installed_path(game_dir_))) {
    used_ = true;
    // The record must be on the disk before the marker disappears from it; when its new name
    // cannot be flushed, the marker stays.
    if (auto synced = platform::sync_dir(engine_dir(game_dir_)); !synced) return synced;
    clean_up(game_dir_);
    return {};
  }
  if (!text_) text_ = serialize_manifest(manifest_);
  return detail::record_and_clean_up(game_dir_, *text_);
}

std::optional<std::string> RecordDraft::write_draft() {
  std::string text = serialize_manifest(manifest_);
  auto file = platform::File::create_truncate(draft_);
  if (!file || !file->write_all(text.data(), text.size()) || !file->close()) return text;
  return std::nullopt;
}

}  // namespace wrenpatch::detail
