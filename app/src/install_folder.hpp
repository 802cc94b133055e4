// Where the game goes, as the player chooses it: the folder picker, the checks a folder must pass
// and what the page is told.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "config.hpp"
#include "shell.hpp"
#include "wrenpatch/manifest.hpp"

namespace launcher {

// What a chosen folder is for: the first install (a folder holding the game already is taken as
// it is) or the installed game's move (only an empty or missing folder).
enum class FolderUse { install, move };

// What the checks found out about a folder that can take the game.
struct FolderFacts {
  std::filesystem::path path;  // as given, made lexically normal
  bool holds_game = false;     // the game is there already (see check_folder)
  // The room the install takes on that disk (wrenpatch::disk_needed for the folder as it is),
  // when the release is known and the folder is empty or missing.
  std::optional<std::uint64_t> needed;
  // The room this user has on that disk, when it can be read.
  std::optional<std::uint64_t> free;
};

// The sentences for the player that say why a folder cannot be used.
inline constexpr const char* kNotAbsoluteText = "Choose a folder by its full path.";
inline constexpr const char* kNotAFolderText = "That isn't a folder. Choose another one.";
inline constexpr const char* kSystemFolderText =
    "That folder belongs to the system. Choose another one.";
inline constexpr const char* kLauncherFolderText =
    "That's the launcher's own folder. Choose another one.";
inline constexpr const char* kNotWritableText = "You can't write to that folder. Choose another one.";
inline constexpr const char* kOtherFilesText =
    "That folder already has other files in it. Choose an empty folder.";
inline constexpr const char* kNotEmptyText =
    "That folder isn't empty. Choose an empty folder to move the game to.";
inline constexpr const char* kGameFolderText = "The game is already in that folder.";
inline constexpr const char* kInsideGameText =
    "That folder is inside the game's folder. Choose another one.";
inline constexpr const char* kAlreadyInstalledText =
    "The game is already installed. To put it somewhere else, use Move game.";

// A byte count as the page writes sizes: megabytes below a gigabyte, then gigabytes (1,073,741,824
// bytes) with one decimal below 10 and whole numbers from there. `up` rounds up, else down.
std::string size_text(std::uint64_t bytes, bool up);

// Checks `folder` for `use`, in this order, and gives the first refusal's sentence:
// - an absolute path;
// - not a system folder (platform/system_folders.hpp) or inside one, nor the root of a drive, nor
//   the launcher's own folder (where the running program's file lies) or inside it, all compared
//   with links resolved; for a move, neither the game folder `game` nor inside it;
// - a folder, or missing (the update makes it), and this user can make a file in it (or, when it
//   is missing, in the nearest folder above it that exists);
// - empty or missing; for an install also one that holds the game already: its engine folder
//   records an installed release, or every file in it is a file of `release` (or the engine's
//   own, in `.wren`);
// - for an install into an empty or missing folder, with `release` known: room for it on that disk.
std::expected<FolderFacts, std::string> check_folder(
    const Config& config, shell::App& app, const std::filesystem::path& folder, FolderUse use,
    const std::optional<wrenpatch::Manifest>& release, const std::filesystem::path& game);

// The `choose_folder` command: shows the system's folder picker, opened at the game folder, and
// gives {"path": the folder picked (UTF-8 text), or null when the player cancelled, "problem": the
// sentence why that folder cannot be used, or null}. With "purpose": "move" the folder is checked
// for a move, otherwise for the first install. Fails with the reason when no picker can be shown.
shell::CommandResult choose_folder(const Config& config, const shell::Json& args, shell::App& app);

// The `install_folder` command. Without arguments: {"path": the game folder, "default": whether it
// is the default one, "needed", "free": bytes or null (see FolderFacts), "holds_game": bool,
// "begun": whether an install has begun there (its engine folder exists), "installed": whether a
// release is recorded there}. With {"path"}: checks that folder for the first install, keeps it as
// the game folder in the settings and gives the same answer for it, or fails with the sentence.
// Once an install has begun in the game folder, the folder is no longer changed this way.
shell::CommandResult install_folder(const Config& config, const shell::Json& args,
                                    shell::App& app);

}  // namespace launcher
