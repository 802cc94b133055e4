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

// What an ELF header says a program runs on: its class (1: 32-bit, 2: 64-bit), data encoding
// (1: little-endian, 2: big-endian) and machine (62: x86-64, 183: AArch64, ...).
struct ElfMachine {
  std::uint8_t elf_class = 0;
  std::uint8_t data = 0;
  std::uint16_t machine = 0;
  friend bool operator==(const ElfMachine&, const ElfMachine&) = default;
};

// The machine this program was built for (machine 0 where the build knows no ELF number for it).
ElfMachine build_elf_machine();

// "64-bit little-endian x86-64".
std::string elf_machine_text(const ElfMachine& machine);

// Checks that `bytes` begin with a whole ELF header of a program (an executable or a
// position-independent executable) whose class, data encoding and machine are `expected`'s (a
// machine 0 in `expected` accepts any machine). The failure text starts with
// kInvalidBinaryFormat and says what differs.
wrenpatch::Status check_elf_program(std::span<const std::uint8_t> bytes,
                                    const ElfMachine& expected);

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
