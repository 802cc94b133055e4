// What `wrenpatch launcher-release` reads from this build's launcher and installer: the version
// record of each names the build's WREN_VERSION, as text and as its four numbers.
#include <gtest/gtest.h>

#include "launcher_updater/carried_version.hpp"
#include "launcher_updater/semver.hpp"
#include "test_util.hpp"

namespace {

TEST(CarriedVersionWin32, LauncherAndInstallerCallThemselvesTheBuildsVersion) {
  const auto version = launcher::updater::parse_semver(WREN_VERSION);
  ASSERT_TRUE(version);
  const std::array<std::uint16_t, 4> fixed{static_cast<std::uint16_t>(version->major),
                                           static_cast<std::uint16_t>(version->minor),
                                           static_cast<std::uint16_t>(version->patch), 0};
  for (const char* file : {LAUNCHER_EXE, LAUNCHER_INSTALLER}) {
    SCOPED_TRACE(file);
    const std::string bytes = wrenpatch::testing::read_file(file);
    auto record = launcher::updater::pe_version_record(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(record);
    EXPECT_EQ(record->product_version, WREN_VERSION);
    EXPECT_EQ(record->fixed_product_version, fixed);
  }
}

}  // namespace
