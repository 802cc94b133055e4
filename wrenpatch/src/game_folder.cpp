// The engine's layout of a game folder (wrenpatch/game_layout.hpp): the engine folder `.wren` and
// the paths of what it holds, the installed record read and written here, and where the game's
// program to launch lies.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file.hpp"
#include "wrenpatch/game_layout.hpp"
#include "wrenpatch/manifest.hpp"

namespace wrenpatch {

std::filesystem::path engine_dir(const std::filesystem::path& game_dir) {
  return game_dir / kEngineDir;
}

std::filesystem::path installed_path(const std::filesystem::path& game_dir) {
  return engine_dir(game_dir) / kInstalledFile;
}

std::filesystem::path marker_path(const std::filesystem::path& game_dir) {
  return engine_dir(game_dir) / kMarkerFile;
}

std::filesystem::path lock_path(const std::filesystem::path& game_dir) {
  return engine_dir(game_dir) / kLockFile;
}

std::filesystem::path staging_dir(const std::filesystem::path& game_dir) {
  return engine_dir(game_dir) / kStagingDir;
}

std::filesystem::path partial_dir(const std::filesystem::path& game_dir) {
  return engine_dir(game_dir) / kPartialDir;
}

std::filesystem::path release_signature_path(const std::filesystem::path& game_dir) {
  return engine_dir(game_dir) / kReleaseSignatureFile;
}

std::filesystem::path pending_signature_path(const std::filesystem::path& game_dir) {
  return engine_dir(game_dir) / kPendingSignatureFile;
}

std::filesystem::path fetched_manifest_path(const std::filesystem::path& game_dir) {
  return engine_dir(game_dir) / kFetchedManifestFile;
}

std::filesystem::path fetched_meta_path(const std::filesystem::path& game_dir) {
  return engine_dir(game_dir) / kFetchedMetaFile;
}

std::filesystem::path draft_path(const std::filesystem::path& path) {
  std::filesystem::path draft = path;
  draft += kDraftSuffix;
  return draft;
}

std::optional<Manifest> read_installed(const std::filesystem::path& game_dir, bool keep_chunks) {
  auto text = platform::read_file(installed_path(game_dir), kParsePadding);
  if (!text) return std::nullopt;
  auto manifest = parse_manifest_buffer(*text, keep_chunks);
  std::string().swap(*text);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

Status write_installed(const std::filesystem::path& game_dir, const Manifest& manifest) {
  return write_installed_text(game_dir, serialize_manifest(manifest));
}

Status write_installed_text(const std::filesystem::path& game_dir, std::string_view text) {
  if (auto made = platform::create_dirs(engine_dir(game_dir)); !made) return made;
  auto file = platform::File::create_truncate(installed_path(game_dir));
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write_all(text.data(), text.size()); !written) return written;
  return file->close();
}

std::filesystem::path launch_path(const std::filesystem::path& game_dir, const Manifest& manifest) {
  return game_path(game_dir, manifest.launch);
}

}  // namespace wrenpatch
