// The Windows side of the updater: this build's platform words, handing a verified installer to
// the system through the shell's "open" verb, and replacing a small file in one step (the memory
// of the last installed update).
// windows.h must come before the other Win32 headers.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <fstream>
#include <random>

#include "launcher_updater/updater.hpp"
#include "wrenpatch/win32_text.hpp"

namespace launcher::updater {
namespace {

using wrenpatch::Error;
using wrenpatch::fail;
using wrenpatch::Result;

namespace fs = std::filesystem;

using wrenpatch::win32::widen;

std::optional<std::string> system_root() {
  DWORD size = GetEnvironmentVariableW(L"SYSTEMROOT", nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(L"SYSTEMROOT", value.data(), size));
  auto u8 = fs::path(value).u8string();
  return std::string(u8.begin(), u8.end());
}

// Writes the installer to a new file in the temporary folder; the installer outlives this
// process, so the file stays.
Result<fs::path> write_temp(std::span<const std::uint8_t> bytes, std::string_view extension) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(Error(ec.message()).context("finding the temporary folder"));
  std::random_device random;
  fs::path path =
      dir / ("wren-launcher-update-" + std::to_string(random()) + std::string(extension));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail("writing the installer to " + path.string() + " failed");
  return path;
}

std::string utf8(const fs::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

Target build_target() { return {"windows", LAUNCHER_UPDATER_ARCH, "nsis"}; }

Result<fs::path> current_executable() {
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0) return fail("finding the launcher executable failed");
  buffer.resize(n);
  return fs::path(buffer);
}

// The installer replaces the launcher, asking for the rights it needs itself.
wrenpatch::Status check_replaceable(const fs::path&) { return {}; }

// Installers are written to the temporary folder and outlive the launcher: nothing to remove.
void remove_stale_updates(const fs::path&) {}

wrenpatch::Status check_startable(const fs::path& executable) {
  std::error_code ec;
  if (!fs::is_regular_file(executable, ec)) {
    return fail("the new launcher " + utf8(executable) + " cannot be started: no such file");
  }
  return {};
}

wrenpatch::Status replace_file(const fs::path& path, std::string_view text) {
  std::random_device random;
  const fs::path temp = path.native() + L"." + std::to_wstring(random()) + L".new";
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail("writing " + utf8(temp) + " failed (error " + std::to_string(GetLastError()) + ")");
  }
  DWORD written = 0;
  const bool ok =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
      written == text.size() && FlushFileBuffers(file) != 0;
  const DWORD write_error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(temp.c_str());
    return fail("writing " + utf8(temp) + " failed (error " + std::to_string(write_error) + ")");
  }
  if (MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ==
      0) {
    const DWORD move_error = GetLastError();
    DeleteFileW(temp.c_str());
    return fail("replacing " + utf8(path) + " failed (error " + std::to_string(move_error) + ")");
  }
  return {};
}

Result<Handoff> install_update(std::span<const std::uint8_t> bytes, const UpdaterConfig& config) {
  auto kind = installer_kind(bytes);
  ZipMember member;
  if (kind == InstallerKind::zip) {
    auto extracted = extract_installer_from_zip(bytes);
    if (!extracted) return std::unexpected(extracted.error());
    member = std::move(*extracted);
    bytes = member.bytes;
    kind = installer_kind(bytes);
  }
  if (kind != InstallerKind::exe && kind != InstallerKind::msi) {
    return fail(std::string(kInvalidBinaryFormat));
  }
  auto path = write_temp(bytes, kind == InstallerKind::exe ? ".exe" : ".msi");
  if (!path) return std::unexpected(path.error());

  // The launcher adds no installer arguments of its own.
  std::string file;
  std::vector<std::string> args;
  if (kind == InstallerKind::exe) {
    file = utf8(*path);
    args = exe_installer_arguments(config.install_mode, config.launcher_args, {});
  } else {
    file = msiexec_path(system_root());
    args = msi_installer_arguments(config.install_mode, utf8(*path), config.launcher_args, {});
  }
  std::wstring wide_file = widen(file);
  std::wstring wide_args = widen(join_arguments(args));
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide_file.c_str(), wide_args.c_str(), nullptr, SW_SHOW));
  if (result > 32) return Handoff::installer_started;
  return fail(shell_execute_error_text(static_cast<long long>(result)));
}

Error restart_launcher(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  for (const auto& arg : args) quoted.push_back(quote_windows_argument(arg));
  std::wstring wide_args = widen(join_arguments(quoted));
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", executable.c_str(), wide_args.c_str(), nullptr, SW_SHOW));
  if (result > 32) ExitProcess(0);
  return Error(shell_execute_error_text(static_cast<long long>(result)))
      .context("restarting " + utf8(executable));
}

}  // namespace launcher::updater
