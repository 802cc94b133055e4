// What the downloaded update is, and how an installer is started: pure functions, the same on
// every system, so that the Windows argument lists are tested everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wrenpatch/error.hpp"

namespace launcher::updater {

enum class InstallerKind {
  zip,  // "PK" 03 04 / 05 06 / 07 08: an archive holding the installer
  exe,  // "MZ": an executable installer
  msi,  // D0 CF 11 E0 A1 B1 1A E1: a Windows Installer package
  elf,  // 7F "ELF": a Linux executable (the launcher itself)
};

// The kind told by the first bytes, or nothing.
std::optional<InstallerKind> installer_kind(std::span<const std::uint8_t> bytes);
std::string_view installer_kind_name(InstallerKind kind);  // "zip", "exe", "msi", "elf"

// The failure text for a download of no kind this system can install.
inline constexpr std::string_view kInvalidBinaryFormat = "invalid updater binary format";

// How much the Windows installer shows: a basic interface, nothing ("quiet"), or progress without
// questions ("passive", the launcher's setting).
enum class InstallMode { basic_ui, quiet, passive };
// The mode named "basicUi", "quiet" or "passive"; nothing for another name.
std::optional<InstallMode> install_mode_from_name(std::string_view name);

// The executable installer's arguments: its mode switch, "/UPDATE", "/R" (not in the basic
// interface), "/ARGS", the launcher's own arguments, then `installer_args`. Each entry is one
// argument already quoted for a Windows command line where it needs quoting.
std::vector<std::string> exe_installer_arguments(InstallMode mode,
                                                 std::span<const std::string> launcher_args,
                                                 std::span<const std::string> installer_args);

// msiexec's arguments for `package`: "/i", the package, the mode switch, "/promptrestart",
// `installer_args`, "AUTOLAUNCHAPP=True" and LAUNCHAPPARGS="<the launcher's arguments>".
std::vector<std::string> msi_installer_arguments(InstallMode mode, std::string_view package,
                                                 std::span<const std::string> launcher_args,
                                                 std::span<const std::string> installer_args);

// The system's msiexec.exe: "<SYSTEMROOT>\System32\msiexec.exe", or "msiexec.exe" without one.
std::string msiexec_path(const std::optional<std::string>& system_root);

// One argument as CommandLineToArgvW reads it back: unchanged unless it is empty or holds blanks
// or quotes, otherwise quoted with its backslashes and quotes escaped.
std::string quote_windows_argument(std::string_view arg);
// Arguments joined with single spaces.
std::string join_arguments(std::span<const std::string> args);

// Picks the installer inside a ZIP archive: the first entry whose name ends in ".exe" or ".msi"
// (any case), stored or deflated. Fails when there is none or the archive is damaged.
struct ZipMember {
  std::string name;
  std::vector<std::uint8_t> bytes;
};
wrenpatch::Result<ZipMember> extract_installer_from_zip(std::span<const std::uint8_t> archive);

}  // namespace launcher::updater

namespace launcher::updater {

// The failure text for a ShellExecuteW result of 32 or less.
std::string shell_execute_error_text(long long code);

}  // namespace launcher::updater
