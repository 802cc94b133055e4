// Installer kinds, the installers' argument lists in every mode, and the archive reader.
#include "launcher_updater/installer.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "updater_fixtures.hpp"

namespace launcher::updater {
namespace {

// Pins down how installers are recognised, which command lines start them and how one is taken out
// of a zip archive. Most tests are tables of input and exact expected output, error texts
// included, so a change of wording fails them as well. The archive test builds real files with
// Python in a temporary directory and therefore needs python3 and a shell. The bytes helper only
// views its string, so the string must outlive the call that uses the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Installer, KindByFirstBytes) {
  using K = std::optional<InstallerKind>;
  // A zip may open with a member header, with the end record of an empty archive or with the 07 08
  // marker, but not with a directory entry, 01 02. The msi mark needs all eight bytes, so seven
  // give no kind. The ELF literal is split because the E would otherwise be read as part of the
  // hex escape.
  const std::pair<std::string, K> cases[] = {
      {std::string("PK\x03\x04rest", 8), InstallerKind::zip},
      {std::string("PK\x05\x06", 4), InstallerKind::zip},
      {std::string("PK\x07\x08", 4), InstallerKind::zip},
      {std::string("PK\x01\x02", 4), std::nullopt},
      {"MZ\x90", InstallerKind::exe},
      {"MZ", InstallerKind::exe},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1more", InstallerKind::msi},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A", std::nullopt},
      {"\x7F"
       "ELF\x02",
       InstallerKind::elf},
      {"#!/bin/sh\n", std::nullopt},
      {"M", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [data, kind] : cases) EXPECT_EQ(installer_kind(bytes(data)), kind) << data;
}

TEST(Installer, OnlyAnElfProgramForThisMachineReplacesTheLauncher) {
  using testing::elf_program;
  const ElfMachine here = build_elf_machine();
  // Stops here when the machine is unknown, as the mismatch cases below would then compare against
  // nothing meaningful.
  ASSERT_NE(here.machine, 0) << "this build's ELF machine is unknown";
  // Picks whichever of x86-64 (62) and AArch64 (183) is not this machine, so the test works on
  // both. Any other machine gets 183.
  const std::uint16_t other_machine = here.machine == 183 ? 62 : 183;
  const std::string invalid(kInvalidBinaryFormat);
  const std::string runs_as = ", this launcher runs as " + elf_machine_text(here);
  ElfMachine aarch64 = here;
  aarch64.machine = other_machine;
  // Each copy differs from this machine in a single field, which shows that machine, class and
  // byte order are each checked on their own.
  ElfMachine other_class = here;
  other_class.elf_class = here.elf_class == 2 ? 1 : 2;
  ElfMachine other_data = here;
  other_data.data = here.data == 1 ? 2 : 1;
  // Type 2 is a fixed-address executable and type 1 an object file, which cannot be run. Cutting
  // at 19 bytes splits the two-byte machine field at offset 18; 40 bytes include that field but
  // not the whole header, hence the different error. Class 3 does not exist in ELF.
  const std::pair<std::string, std::string> cases[] = {
      {elf_program("code"), ""},
      {elf_program("code", 0, 0, 0, 2), ""},  // a fixed-address executable
      {elf_program("code", 0, 0, other_machine),
       invalid + ": the new launcher is a " + elf_machine_text(aarch64) + " program" + runs_as},
      {elf_program("code", other_class.elf_class),
       invalid + ": the new launcher is a " + elf_machine_text(other_class) + " program" + runs_as},
      {elf_program("code", 0, other_data.data),
       invalid + ": the new launcher is a " + elf_machine_text(other_data) + " program" + runs_as},
      {elf_program("code", 0, 0, 0, 1), invalid + ": the new launcher is not a program"},
      {elf_program("").substr(0, 19), invalid + ": the ELF header is cut short"},
      {elf_program("").substr(0, 40), invalid + ": the ELF header is damaged"},
      {elf_program("", 3), invalid + ": the ELF header is damaged"},
      {"MZ windows installer", invalid},
      {"#!/bin/sh\n", invalid},
  };
  for (const auto& [program, error] : cases) {
    SCOPED_TRACE(error);
    auto checked = check_elf_program(bytes(program), here);
    if (error.empty()) {
      EXPECT_TRUE(checked) << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().to_string(), error);
    }
  }
  EXPECT_EQ(elf_machine_text({2, 1, 62}), "64-bit little-endian x86-64");
  EXPECT_EQ(elf_machine_text({2, 1, 183}), "64-bit little-endian AArch64");
}

TEST(Installer, ExecutableInstallerArguments) {
  // One plain argument, one that needs quotes for its space, and one whose final backslash must
  // stay single because it is not quoted.
  const std::vector<std::string> launcher_args = {"--flag", "two words", R"(C:\dir\)"};
  const std::vector<std::string> extra = {"/EXTRA"};
  using V = std::vector<std::string>;
  // Passive and quiet differ in their first switch, and basic_ui has neither that switch nor /R.
  // Everything after /ARGS keeps its order: launcher arguments first, then the extra ones.
  EXPECT_EQ(exe_installer_arguments(InstallMode::passive, launcher_args, {}),
            (V{"/P", "/UPDATE", "/R", "/ARGS", "--flag", "\"two words\"", R"(C:\dir\)"}));
  EXPECT_EQ(exe_installer_arguments(InstallMode::quiet, {}, extra),
            (V{"/S", "/UPDATE", "/R", "/ARGS", "/EXTRA"}));
  EXPECT_EQ(exe_installer_arguments(InstallMode::basic_ui, launcher_args, extra),
            (V{"/UPDATE", "/ARGS", "--flag", "\"two words\"", R"(C:\dir\)", "/EXTRA"}));
  // /ARGS stays at the end even when no arguments follow it.
  EXPECT_EQ(join_arguments(exe_installer_arguments(InstallMode::passive, {}, {})),
            "/P /UPDATE /R /ARGS");
  EXPECT_EQ(install_mode_from_name("passive"), InstallMode::passive);
  EXPECT_EQ(install_mode_from_name("quiet"), InstallMode::quiet);
  EXPECT_EQ(install_mode_from_name("basicUi"), InstallMode::basic_ui);
  // Mode names are case-sensitive.
  EXPECT_EQ(install_mode_from_name("Passive"), std::nullopt);
}

TEST(Installer, WindowsInstallerPackageArguments) {
  using V = std::vector<std::string>;
  // The space in the path forces quotes around it; "u.msi" below goes without.
  const std::string package = R"(C:\Users\A B\AppData\Local\Temp\u.msi)";
  const std::string quoted = R"("C:\Users\A B\AppData\Local\Temp\u.msi")";
  EXPECT_EQ(
      msi_installer_arguments(InstallMode::passive, package, {}, {}),
      (V{"/i", quoted, "/passive", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"\""}));
  // Extra arguments come before the two launch properties. Inside the quoted property value each
  // quote is doubled, so --a "b c" turns into --a ""b c"".
  EXPECT_EQ(msi_installer_arguments(InstallMode::quiet, "u.msi", V{"--a", "b c"}, V{"X=1"}),
            (V{"/i", "u.msi", "/quiet", "/promptrestart", "X=1", "AUTOLAUNCHAPP=True",
               R"(LAUNCHAPPARGS="--a ""b c""")"}));
  EXPECT_EQ(msi_installer_arguments(InstallMode::basic_ui, "u.msi", V{"say \"hi\""}, {})[2],
            "/qb+");
  // Two layers of quoting: the argument first becomes "say \"hi\"", then each of its quotes is
  // doubled and the whole is wrapped in one more pair, which gives three quotes at the start and
  // five at the end.
  EXPECT_EQ(msi_installer_arguments(InstallMode::basic_ui, "u.msi", V{"say \"hi\""}, {}).back(),
            R"(LAUNCHAPPARGS="""say \""hi\""""")");

  EXPECT_EQ(msiexec_path(std::string(R"(C:\Windows)")), R"(C:\Windows\System32\msiexec.exe)");
  // Without a Windows directory the bare program name is used, which leaves finding it to the
  // system.
  EXPECT_EQ(msiexec_path(std::nullopt), "msiexec.exe");
}

TEST(Installer, WindowsArgumentQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(a\"b c)", R"("a\\\"b c")"},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quote_windows_argument(arg), quoted) << arg;
}

// ShellExecute reports failure with values up to 32, so 32 is the highest error. Codes 0 and 8
// share a text, and 2 shows the general form that names the number.
TEST(Installer, ShellExecuteFailureTexts) {
  EXPECT_EQ(shell_execute_error_text(0), "the system is out of memory or resources");
  EXPECT_EQ(shell_execute_error_text(8), "the system is out of memory or resources");
  EXPECT_EQ(shell_execute_error_text(26), "a sharing violation occurred");
  EXPECT_EQ(shell_execute_error_text(31), "no application is associated with the installer");
  EXPECT_EQ(shell_execute_error_text(29), "the DDE transaction failed");
  EXPECT_EQ(shell_execute_error_text(32), "the specified DLL was not found");
  EXPECT_EQ(shell_execute_error_text(2), "ShellExecuteW failed with code 2");
}

TEST(Installer, PicksTheInstallerOutOfAnArchive) {
  wrenpatch::testing::TempDir dir;
  // Longer than 65535 bytes, so a size kept in 16 bits would show, and the distinct ending reveals
  // a member that was cut short.
  const std::string exe = "MZ" + std::string(70000, 'x') + "end";
  // Python's zipfile writes stored and deflated members; the installer is not the first member.
  auto make = [&](const char* name, const char* method) {
    // Each call writes the installer afresh, lets Python pack it after readme.txt, and returns the
    // bytes of the finished archive.
    testing::spit(dir / "installer.bin", exe);
    testing::run("cd '" + dir.path().string() +
                 "' && python3 -c \"import zipfile; "
                 "z = zipfile.ZipFile('" +
                 name + "', 'w', zipfile." + method +
                 "); "
                 "z.writestr('readme.txt', 'hello'); "
                 "z.write('installer.bin', 'Wren Sagas_1.0.1_x64-setup.EXE'); z.close()\"");
    return testing::slurp(dir / name);
  };
  for (const char* method : {"ZIP_STORED", "ZIP_DEFLATED"}) {
    std::string archive = make("a.zip", method);
    ASSERT_EQ(installer_kind(bytes(archive)), InstallerKind::zip);
    auto member = extract_installer_from_zip(bytes(archive));
    ASSERT_TRUE(member) << method << ": " << member.error().to_string();
    // The name must come back unchanged, with its space and its upper-case ending.
    EXPECT_EQ(member->name, "Wren Sagas_1.0.1_x64-setup.EXE");
    EXPECT_EQ(std::string(member->bytes.begin(), member->bytes.end()), exe) << method;

    std::string damaged = archive;
    // A zip keeps its directory at the end, so dropping the second half removes it; the reader
    // must then report an error rather than return a partial installer.
    damaged.resize(damaged.size() / 2);
    EXPECT_FALSE(extract_installer_from_zip(bytes(damaged)));
  }
  testing::run("cd '" + dir.path().string() +
               "' && python3 -c \"import zipfile; "
               "z = zipfile.ZipFile('n.zip', 'w'); z.writestr('readme.txt', 'x'); z.close()\"");
  std::string none = testing::slurp(dir / "n.zip");
  // A well-formed archive without an installer has an error of its own.
  EXPECT_EQ(extract_installer_from_zip(bytes(none)).error().to_string(),
            "the update archive holds no installer");
}

}  // namespace
}  // namespace launcher::updater
