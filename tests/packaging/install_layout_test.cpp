// cmake --install lays out a host tool's installation directory, and the
// publisher's tool only when asked for.
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// Every file under root, as paths relative to it.
std::set<std::string> files_under(const fs::path &root)
{
    std::set<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory())
            files.insert(fs::relative(entry.path(), root).string());
    return files;
}

RunResult install(const fs::path &prefix, const std::string &component = "")
{
    std::vector<std::string> argv = {"/usr/bin/cmake", "--install", BUILD_DIR, "--prefix",
                                     prefix.string()};
    if (!component.empty()) {
        argv.push_back("--component");
        argv.push_back(component);
    }
    return run_program(argv, "", {}, std::chrono::seconds(60));
}

TEST(InstallLayout, PrefixIsAHostToolDirectory)
{
    ScopedTempDir dir("host tool");
    RunResult r = install(dir.path());
    ASSERT_EQ(r.status, 0) << r.output << r.errors;
    EXPECT_EQ(files_under(dir.path()),
              (std::set<std::string>{"upgrade", "upgrade_install.sh", "upgrade_install_engine.sh",
                                     "icon/ombrel_qmx48.ico",
                                     "libexec/upgrade/upgrade-root-install",
                                     "share/polkit-1/actions/org.upgrade.root-install.policy",
                                     "share/man/man1/upgrade.1",
                                     "share/man/man1/upgrade-publish.1"}));
    const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    EXPECT_EQ(fs::status(dir / "upgrade").permissions() & exec, exec);
    EXPECT_EQ(fs::status(dir / "upgrade_install.sh").permissions() & exec, exec);
    // The action names the installer where this install put it, and the
    // install says what root must do for polkit to read it.
    EXPECT_NE(read_file(dir / "share/polkit-1/actions/org.upgrade.root-install.policy")
                  .find(">" + (dir / "libexec/upgrade/upgrade-root-install").string() + "</annotate>"),
              std::string::npos);
    EXPECT_NE(r.output.find("to /usr/share/polkit-1/actions/"), std::string::npos) << r.output;
}

// The installed updater finds nothing wrong with where it was put: without
// a URL it says so and ends, as the built one does.
TEST(InstallLayout, InstalledUpdaterRuns)
{
    ScopedTempDir dir("host tool");
    ASSERT_EQ(install(dir.path()).status, 0);
    RunResult r = run_program({(dir / "upgrade").string()});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, "please config upgrade url.\n");
}

TEST(InstallLayout, PublisherComponentInstallsTheToolAndItsPage)
{
    ScopedTempDir dir;
    RunResult r = install(dir.path(), "publisher");
    ASSERT_EQ(r.status, 0) << r.output << r.errors;
    EXPECT_EQ(files_under(dir.path()),
              (std::set<std::string>{"bin/upgrade-publish", "share/man/man1/upgrade-publish.1"}));
    RunResult usage = run_program({(dir / "bin/upgrade-publish").string()});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.errors.find("upgrade-publish release"), std::string::npos) << usage.errors;
}

}  // namespace
