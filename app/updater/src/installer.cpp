// Installer kinds, the installers' argument lists and the archive reader.
#include "launcher_updater/installer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace launcher::updater {

// Tells installer formats apart, vets replacement programs, builds installer command lines and
// unpacks zipped installers, with no state kept between calls. Kinds are decided by leading bytes
// alone, and input shorter than a prefix doesn't match it, so empty input gives nullopt. On
// Windows, install_update asks for the kind, passes a zip to extract_installer_from_zip, then asks
// again about the extracted bytes: the member's name selects it, but its content decides how it is
// run. Argument lists are quoted while they are built and then joined as they stand, so quoting
// has to come before join_arguments.
std::optional<InstallerKind> installer_kind(std::span<const std::uint8_t> b) {
  auto starts = [&](std::initializer_list<std::uint8_t> prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
  };
  if (starts({'P', 'K', 3, 4}) || starts({'P', 'K', 5, 6}) || starts({'P', 'K', 7, 8})) {
    return InstallerKind::zip;
  }
  if (starts({'M', 'Z'})) return InstallerKind::exe;
  if (starts({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return InstallerKind::msi;
  if (starts({0x7F, 'E', 'L', 'F'})) return InstallerKind::elf;
  return std::nullopt;
}

std::string_view installer_kind_name(InstallerKind kind) {
  switch (kind) {
    case InstallerKind::zip:
      return "zip";
    case InstallerKind::exe:
      return "exe";
    case InstallerKind::msi:
      return "msi";
    case InstallerKind::elf:
      return "elf";
  }
  // Reached just for a value outside the enumerators. With no default label, a compiler can still
  // warn when a new kind is missing from the switch.
  return "unknown";
}

// Describes the running build in the ELF header's own codes, so that check_elf_program can compare
// fields directly. Pointer size gives the class (1 for 32-bit, 2 for 64-bit), native byte order
// gives the data code, and the target macros give the machine. On an architecture not listed,
// machine keeps its initial value.
ElfMachine build_elf_machine() {
  ElfMachine m;
  m.elf_class = sizeof(void*) == 8 ? 2 : 1;
  m.data = std::endian::native == std::endian::little ? 1 : 2;
#if defined(__x86_64__) || defined(_M_X64)
  m.machine = 62;
#elif defined(__aarch64__) || defined(_M_ARM64)
  m.machine = 183;
#elif defined(__i386__) || defined(_M_IX86)
  m.machine = 3;
#elif defined(__arm__) || defined(_M_ARM)
  m.machine = 40;
#elif defined(__riscv)
  m.machine = 243;
#elif defined(__powerpc64__)
  m.machine = 21;
#endif
  return m;
}

// Unknown codes are printed as numbers, so a refusal message stays useful for a machine this table
// lacks: class 2, data 1, machine 62 gives "64-bit little-endian x86-64", while machine 8 ends in
// "machine 8".
std::string elf_machine_text(const ElfMachine& m) {
  std::string out = m.elf_class == 1   ? "32-bit"
                    : m.elf_class == 2 ? "64-bit"
                                       : "class-" + std::to_string(m.elf_class);
  out += m.data == 1 ? " little-endian " : m.data == 2 ? " big-endian " : " unknown-endian ";
  switch (m.machine) {
    case 3:
      return out + "x86";
    case 21:
      return out + "PowerPC64";
    case 40:
      return out + "ARM";
    case 62:
      return out + "x86-64";
    case 183:
      return out + "AArch64";
    case 243:
      return out + "RISC-V";
    default:
      return out + "machine " + std::to_string(m.machine);
  }
}

// Checks run from format to fit: ELF magic, enough bytes to read the fields, a sound header, a
// match with the running build, and last the file type. A damaged header is thus reported as
// damage, not as a wrong architecture.
wrenpatch::Status check_elf_program(std::span<const std::uint8_t> b, const ElfMachine& expected) {
  using wrenpatch::fail;
  const std::string invalid(kInvalidBinaryFormat);
  if (installer_kind(b) != InstallerKind::elf) return fail(invalid);
  // The identification bytes, then e_type and e_machine in the file's own byte order.
  if (b.size() < 20) return fail(invalid + ": the ELF header is cut short");
  ElfMachine found{b[4], b[5], 0};
  const bool little = found.data == 1;
  // Joins two bytes in the order the file declares. Little-endian 3E 00 becomes 0x3E | 0 = 62;
  // big-endian 00 B7 becomes 0 | 0xB7 = 183. A data code other than 1 is read as big-endian here,
  // and the header check below then refuses codes other than 1 and 2.
  auto half = [&](std::size_t at) {
    return static_cast<std::uint16_t>(little ? b[at] | (b[at + 1] << 8) : (b[at] << 8) | b[at + 1]);
  };
  found.machine = half(18);
  const std::size_t header_size = found.elf_class == 2 ? 64 : 52;
  if ((found.elf_class != 1 && found.elf_class != 2) || (found.data != 1 && found.data != 2) ||
      b[6] != 1 || b.size() < header_size) {
    return fail(invalid + ": the ELF header is damaged");
  }
  // An expected machine of 0 means the build's architecture is not known, so just class and byte
  // order are compared.
  if (found.elf_class != expected.elf_class || found.data != expected.data ||
      (expected.machine != 0 && found.machine != expected.machine)) {
    return fail(invalid + ": the new launcher is a " + elf_machine_text(found) +
                " program, this launcher runs as " + elf_machine_text(expected));
  }
  const std::uint16_t type = half(16);
  // Type 2 is a fixed-address executable. Type 3 is a shared object, which is also how
  // position-independent executables are marked, so both must pass.
  if (type != 2 && type != 3) return fail(invalid + ": the new launcher is not a program");
  return {};
}

std::optional<InstallMode> install_mode_from_name(std::string_view name) {
  if (name == "basicUi") return InstallMode::basic_ui;
  if (name == "quiet") return InstallMode::quiet;
  if (name == "passive") return InstallMode::passive;
  return std::nullopt;
}

// Follows the Windows argument parsing rules, so that the receiving program gets the argument back
// unchanged. An empty argument becomes "" because it would otherwise vanish from the command line.
// An argument with no blanks or quotes is returned as is, even if it holds backslashes.
std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      // Backslashes are held back until the next character shows whether they need doubling. For
      // a\"b the one pending backslash becomes 1 * 2 + 1 = 3 before the quote, giving "a\\\"b".
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

// Adds separators and no quoting, so each element must already be in command-line form.
std::string join_arguments(std::span<const std::string> args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// Launcher arguments are quoted here, while installer_args are appended untouched and must arrive
// quoted. Quiet mode with the launcher argument --x gives /S /UPDATE /R /ARGS --x. The launcher's
// arguments must stay behind /ARGS, which separates them from the installer's switches.
std::vector<std::string> exe_installer_arguments(InstallMode mode,
                                                 std::span<const std::string> launcher_args,
                                                 std::span<const std::string> installer_args) {
  std::vector<std::string> out;
  if (mode == InstallMode::quiet) out.emplace_back("/S");
  if (mode == InstallMode::passive) out.emplace_back("/P");
  out.emplace_back("/UPDATE");
  if (mode != InstallMode::basic_ui) out.emplace_back("/R");
  out.emplace_back("/ARGS");
  for (const auto& arg : launcher_args) out.push_back(quote_windows_argument(arg));
  out.insert(out.end(), installer_args.begin(), installer_args.end());
  return out;
}

std::vector<std::string> msi_installer_arguments(InstallMode mode, std::string_view package,
                                                 std::span<const std::string> launcher_args,
                                                 std::span<const std::string> installer_args) {
  std::vector<std::string> out = {"/i", quote_windows_argument(package)};
  switch (mode) {
    case InstallMode::basic_ui:
      out.emplace_back("/qb+");
      break;
    case InstallMode::quiet:
      out.emplace_back("/quiet");
      break;
    case InstallMode::passive:
      out.emplace_back("/passive");
      break;
  }
  out.emplace_back("/promptrestart");
  out.insert(out.end(), installer_args.begin(), installer_args.end());
  out.emplace_back("AUTOLAUNCHAPP=True");
  // Inside a quoted property value a double quote is written twice.
  std::string value;
  // Two layers of quoting apply: each argument is quoted for the launcher, then its quotes are
  // doubled for the property. The argument a b becomes "a b", then ""a b"", and the finished
  // property is LAUNCHAPPARGS="""a b""".
  for (const auto& arg : launcher_args) {
    if (!value.empty()) value += ' ';
    for (char c : quote_windows_argument(arg)) {
      value += c;
      if (c == '"') value += '"';
    }
  }
  out.push_back("LAUNCHAPPARGS=\"" + value + "\"");
  return out;
}

// With a system root of C:\Windows this gives C:\Windows\System32\msiexec.exe; without one the
// bare name is left for the system to find.
std::string msiexec_path(const std::optional<std::string>& system_root) {
  if (!system_root) return "msiexec.exe";
  return *system_root + "\\System32\\msiexec.exe";
}

namespace {

// Does no bounds check: callers must make sure that at + 1 lies inside the span, or at + 3 for
// le32. The 32-bit result lets le32 shift the upper half by 16 without overflowing a signed int.
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (std::uint32_t{b[at + 1]} << 8);
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return le16(b, at) | (le16(b, at + 2) << 16);
}

// Limits the size an archive may claim for a compressed member to 1 GiB, since the output buffer
// is allocated from that claim before anything is unpacked.
constexpr std::size_t kMaxMemberSize = std::size_t{1} << 30;

bool installer_name(std::string_view name) {
  if (name.size() < 4) return false;
  std::string ext(name.substr(name.size() - 4));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".exe" || ext == ".msi";
}

}  // namespace

// The first entry in directory order with an installer's name settles the result: if it can't be
// unpacked, the call fails and later entries are not tried.
wrenpatch::Result<ZipMember> extract_installer_from_zip(std::span<const std::uint8_t> zip) {
  using wrenpatch::fail;
  // The central directory is found through its end record, the last 22 bytes plus any comment.
  constexpr std::size_t kEndSize = 22;
  if (zip.size() < kEndSize) return fail("the update archive is damaged");
  std::size_t end = std::string_view::npos;
  // Searches backwards from the last place the record fits, over the longest comment a 16-bit
  // length allows. Starting one higher lets the decrement in the condition reach offset 0 without
  // wrapping: a 22-byte archive starts at 1 and tests 0.
  for (std::size_t at = zip.size() - kEndSize + 1;
       at-- > 0 && zip.size() - at <= kEndSize + 65535;) {
    if (le32(zip, at) == 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return fail("the update archive is damaged");
  std::size_t entries = le16(zip, end + 10);
  std::size_t pos = le32(zip, end + 16);
  for (std::size_t i = 0; i < entries; ++i) {
    if (pos + 46 > zip.size() || le32(zip, pos) != 0x02014b50) {
      return fail("the update archive is damaged");
    }
    std::uint32_t method = le16(zip, pos + 10);
    std::size_t packed = le32(zip, pos + 20);
    std::size_t size = le32(zip, pos + 24);
    std::size_t name_len = le16(zip, pos + 28);
    std::size_t extra_len = le16(zip, pos + 30);
    std::size_t comment_len = le16(zip, pos + 32);
    std::size_t local = le32(zip, pos + 42);
    if (pos + 46 + name_len > zip.size()) return fail("the update archive is damaged");
    std::string name(reinterpret_cast<const char*>(zip.data() + pos + 46), name_len);
    // Moves to the next directory header before the name test, so that continue can't revisit this
    // entry. A position past the end is caught by the check at the top of the loop.
    pos += 46 + name_len + extra_len + comment_len;
    if (!installer_name(name)) continue;

    if (local + 30 > zip.size() || le32(zip, local) != 0x04034b50) {
      return fail("the update archive is damaged");
    }
    // The local header has its own name and extra lengths, and its extra field may differ from the
    // directory's copy, so the data offset is computed from the local ones. With the header at 0,
    // a 9-byte name and no extra field, data starts at 39.
    std::size_t data = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
    // Testing data first keeps the subtraction from wrapping.
    if (data > zip.size() || packed > zip.size() - data) {
      return fail("the update archive is damaged");
    }
    std::span<const std::uint8_t> input = zip.subspan(data, packed);
    ZipMember member{name, {}};
    if (method == 0) {
      if (packed != size) return fail("the update archive is damaged");
      member.bytes.assign(input.begin(), input.end());
      return member;
    }
    if (method != 8) return fail("the update archive uses an unsupported compression method");
    if (size > kMaxMemberSize) return fail("the installer in the update archive is too large");
    member.bytes.resize(size);
    z_stream z{};
    // Negative window bits select raw deflate, because zip members carry no zlib header or
    // checksum.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("out of memory");
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = member.bytes.data();
    z.avail_out = static_cast<uInt>(member.bytes.size());
    int rc = inflate(&z, Z_FINISH);
    // The buffer has exactly the declared size, so one Z_FINISH call must both end the stream and
    // fill it. A longer stream doesn't reach its end, and a shorter one leaves total_out below
    // size.
    bool complete = rc == Z_STREAM_END && z.total_out == size;
    inflateEnd(&z);
    if (!complete) return fail("the update archive is damaged");
    return member;
  }
  return fail("the update archive holds no installer");
}

}  // namespace launcher::updater

namespace launcher::updater {

// Expects a ShellExecuteW result of 32 or less, as larger values mean success. Codes without their
// own text keep their number in the message.
std::string shell_execute_error_text(long long code) {
  // The values of SE_ERR_OOM, SE_ERR_SHARE, SE_ERR_ASSOCINCOMPLETE, SE_ERR_DDETIMEOUT,
  // SE_ERR_DDEFAIL, SE_ERR_DDEBUSY, SE_ERR_NOASSOC and SE_ERR_DLLNOTFOUND.
  switch (code) {
    case 0:
    case 8:
      return "the system is out of memory or resources";
    case 26:
      return "a sharing violation occurred";
    case 27:
    case 31:
      return "no application is associated with the installer";
    case 28:
    case 29:
    case 30:
      return "the DDE transaction failed";
    case 32:
      return "the specified DLL was not found";
    default:
      return "ShellExecuteW failed with code " + std::to_string(code);
  }
}

}  // namespace launcher::updater
