// The version a release file carries: the ELF note of a program built with it (also once
// stripped, and in this build's launcher), the version resource of a PE file written here; and
// files that carry none, or whose offsets point anywhere, give nothing without reading outside
// the buffer.
#include "launcher_updater/carried_version.hpp"

#include <gtest/gtest.h>

#include <set>

#include "test_util.hpp"
#include "updater_fixtures.hpp"

namespace launcher::updater {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> span_of(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

TEST(CarriedVersion, ElfNoteOfABuiltProgramSurvivesStrip) {
  wrenpatch::testing::TempDir dir;
  const std::string program = testing::slurp(VERSION_NOTE_PROGRAM);
  for (const std::string version : {"1.2.0", "2.0.0-rc.1+build.7", "0.0.1"}) {
    SCOPED_TRACE(version);
    const std::string carrying = testing::with_version_note(program, version);
    EXPECT_EQ(elf_version_note(span_of(carrying)), version);
    testing::spit(dir / "program", carrying);
    ASSERT_TRUE(testing::run("strip -o '" + (dir / "stripped").string() + "' '" +
                             (dir / "program").string() + "'"));
    const std::string stripped = testing::slurp(dir / "stripped");
    EXPECT_LT(stripped.size(), carrying.size());
    EXPECT_EQ(elf_version_note(span_of(stripped)), version);
  }
  // This build's launcher says the version it was built as.
  EXPECT_EQ(elf_version_note(span_of(testing::slurp(LAUNCHER_EXE))), WREN_VERSION);
  EXPECT_EQ(elf_version_note(span_of(testing::slurp("/bin/true"))), std::nullopt);
  EXPECT_EQ(elf_version_note(span_of(testing::elf_program("header only"))), std::nullopt);
  EXPECT_EQ(elf_version_note(span_of(testing::with_version_note(program, ""))), std::nullopt);
}

TEST(CarriedVersion, PeVersionResource) {
  struct Case {
    std::string name;
    std::optional<std::string> product_version;
    std::optional<std::array<std::uint16_t, 4>> fixed;
  };
  const std::vector<Case> cases = {
      {"both", "1.2.0-beta.1", std::array<std::uint16_t, 4>{1, 2, 0, 0}},
      {"string only", "3.4.5", std::nullopt},
      {"fixed only", std::nullopt, std::array<std::uint16_t, 4>{7, 65535, 3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = pe_version_record(span_of(testing::pe_file(c.product_version, c.fixed, "tail")));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->product_version, c.product_version);
    EXPECT_EQ(record->fixed_product_version, c.fixed);
  }
  EXPECT_EQ(pe_version_record(span_of(testing::pe_file(std::nullopt, std::nullopt))), std::nullopt);
  EXPECT_EQ(pe_version_record(span_of("MZ windows installer" + std::string(5000, '\x02'))),
            std::nullopt);
  EXPECT_EQ(pe_version_record(span_of(testing::elf_program("not a PE file"))), std::nullopt);
}

// Every prefix and every single-byte change of a file: the answer is the whole file's or
// nothing (or, for a changed byte, some record), and the reader ends. Run under the sanitizers, a
// read outside the buffer fails here.
TEST(CarriedVersion, DamagedFilesAreReadWithinTheirBytes) {
  const std::string pe = testing::pe_file("1.2.0", std::array<std::uint16_t, 4>{1, 2, 0, 0});
  const auto whole_pe = pe_version_record(span_of(pe));
  ASSERT_TRUE(whole_pe);
  const std::string elf = testing::with_version_note(testing::slurp(VERSION_NOTE_PROGRAM), "1.2.0");
  std::set<std::optional<std::string>> elf_answers;
  for (std::size_t length = 0; length < pe.size(); ++length) {
    // A prefix is a fresh allocation of exactly that size, so a read past it is caught.
    const std::vector<std::uint8_t> prefix(pe.begin(), pe.begin() + static_cast<long>(length));
    auto record = pe_version_record(prefix);
    if (record) {
      EXPECT_EQ(record->product_version, whole_pe->product_version) << length;
    }
  }
  for (std::size_t at = 0; at < pe.size(); ++at) {
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x7F}, std::uint8_t{0xFF}}) {
      std::vector<std::uint8_t> changed(pe.begin(), pe.end());
      changed[at] = value;
      (void)pe_version_record(changed);
    }
  }
  for (std::size_t length = 0; length < elf.size(); length += 61) {
    const std::vector<std::uint8_t> prefix(elf.begin(), elf.begin() + static_cast<long>(length));
    elf_answers.insert(elf_version_note(prefix));
  }
  for (std::size_t at = 0; at < elf.size(); ++at) {
    std::vector<std::uint8_t> changed(elf.begin(), elf.end());
    changed[at] = static_cast<std::uint8_t>(changed[at] ^ 0xFF);
    (void)elf_version_note(changed);
  }
  EXPECT_EQ(elf_answers, (std::set<std::optional<std::string>>{std::nullopt}));
}

}  // namespace
}  // namespace launcher::updater
