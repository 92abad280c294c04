// Builds the Debian packages of this build tree once for the whole test run:
// CTest runs this first for every test that needs them (package_test), so a
// cold run builds them once, not once per test case.
#include "build_cache.h"
#include "process.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

TEST(DebianPackages, BuildForThisRun)
{
    if (!shipped_build())
        GTEST_SKIP() << "not a build that gets packaged";
    // Nothing of an earlier run may pass for this one's.
    fs::remove_all(test_packages_dir());
    fs::create_directories(test_packages_dir());
    RunResult built = run_program({"/usr/bin/cpack", "-G", "DEB", "-B", test_packages_dir().string(),
                                   "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake"},
                                  BUILD_DIR, {}, std::chrono::seconds(240));
    ASSERT_EQ(built.status, 0) << built.output << built.errors;
    const auto debs = test_packages();
    EXPECT_EQ(debs.size(), 2u) << built.output;
    EXPECT_TRUE(debs.count("upgrade") && debs.count("upgrade-publish")) << built.output;
}

}  // namespace
