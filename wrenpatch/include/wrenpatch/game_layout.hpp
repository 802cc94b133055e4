// Where the engine's own things lie in a game folder: the engine folder and what it holds. The
// engine, the launcher and the studio tool (which leaves the engine folder out of a build) take
// these names from here; nothing else spells them out.
//
//   .wren/                          the engine folder, always a real folder (see `apply`)
//     installed.json                the record of the release last applied completely
//     installed.json.new            the next record while an update drafts it
//     updating                      the marker: an update has begun changing the game's files
//     lock                          held locked by an update for its whole run
//     staging/                      the files an update rebuilds, before they move into the game
//     partial/                      the first bytes of chunk objects whose transfer broke off
//     release.minisig               the installed release's signature
//     release.minisig.pending       the signature of the release an update is installing
//     release.minisig.pending.new   the pending signature while it is written
//     fetched.json                  the release manifest's bytes as last fetched
//     fetched.meta                  where they came from, their validators, digest and signature
//
// Names are relative to the engine folder; paths are the game folder's own joined with them.
#pragma once

#include <filesystem>
#include <string_view>

namespace wrenpatch {

// The engine folder, directly inside the game folder. No manifest path may name it or anything
// inside it (see `is_safe_relative_path`).
inline constexpr std::string_view kEngineDir = ".wren";
// The installed record (see `read_installed`).
inline constexpr std::string_view kInstalledFile = "installed.json";
// Exists, durably, from before an update changes the first game file until its record is written.
inline constexpr std::string_view kMarkerFile = "updating";
// Where an update lays out the files it rebuilds.
inline constexpr std::string_view kStagingDir = "staging";
// Held locked by an update for its whole run (see `apply`).
inline constexpr std::string_view kLockFile = "lock";
// Where the download keeps the first bytes of chunk objects whose transfer broke off.
inline constexpr std::string_view kPartialDir = "partial";
// The installed release's signature (see wrenpatch/release_signature.hpp).
inline constexpr std::string_view kReleaseSignatureFile = "release.minisig";
// The signature of the release an update is installing, until its record is durable.
inline constexpr std::string_view kPendingSignatureFile = "release.minisig.pending";
// The manifest's bytes as last fetched and verified, and what a conditional request for them
// needs: the manifest's address, the server's validators, the bytes' digest and (for a signed
// release) the signature that vouched for them. A copy only: anything wrong with it means the
// manifest is fetched whole again.
inline constexpr std::string_view kFetchedManifestFile = "fetched.json";
inline constexpr std::string_view kFetchedMetaFile = "fetched.meta";
// Appended to a file's name for the draft that is written in full, flushed and then renamed onto
// it, so that the file itself is always either the old or the new one.
inline constexpr std::string_view kDraftSuffix = ".new";

// The engine folder of a game folder, and the files and folders in it.
std::filesystem::path engine_dir(const std::filesystem::path& game_dir);
std::filesystem::path installed_path(const std::filesystem::path& game_dir);
std::filesystem::path marker_path(const std::filesystem::path& game_dir);
std::filesystem::path staging_dir(const std::filesystem::path& game_dir);
std::filesystem::path lock_path(const std::filesystem::path& game_dir);
std::filesystem::path release_signature_path(const std::filesystem::path& game_dir);
std::filesystem::path pending_signature_path(const std::filesystem::path& game_dir);
std::filesystem::path fetched_manifest_path(const std::filesystem::path& game_dir);
std::filesystem::path fetched_meta_path(const std::filesystem::path& game_dir);
// The first bytes of chunk objects whose transfer broke off, one file per chunk named by its hash,
// beside (never inside) the staging folder, so that no game path can meet them. Always a real
// folder (a link there is removed, never followed); removed with the staging folder when an update
// completes, and cleared of what it will not continue when one starts.
std::filesystem::path partial_dir(const std::filesystem::path& game_dir);

// `path` with `kDraftSuffix` appended: where its next content is drafted.
std::filesystem::path draft_path(const std::filesystem::path& path);

}  // namespace wrenpatch
