// cmake --install lays out a host tool's installation directory with only
// what it needs, stripped in a shipped build; the machine's part and the
// publisher's tool only when asked for.
#include "build_cache.h"
#include "catalogue_languages.h"
#include "desktop_files.h"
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

// Whether the ELF program keeps a symbol table or debug information.
bool has_symbols(const fs::path &program)
{
    RunResult r = run_program({"/usr/bin/readelf", "-W", "-S", program.string()});
    EXPECT_EQ(r.status, 0) << r.errors;
    return r.output.find(" .symtab ") != std::string::npos ||
           r.output.find(" .debug_info ") != std::string::npos;
}

TEST(InstallLayout, PrefixIsAHostToolDirectory)
{
    ScopedTempDir dir("host tool");
    RunResult r = install(dir.path());
    ASSERT_EQ(r.status, 0) << r.output << r.errors;
    std::set<std::string> wanted = {"upgrade", "upgrade-window.so", "upgrade_install.sh",
                                    "upgrade_install_engine.sh", "icon/ombrel_qmx48.ico"};
    // The window's catalogues, beside the updater that reads them.
    for (const std::string &lang : catalogue_languages())
        wanted.insert("locale/" + lang + "/LC_MESSAGES/upgrade.mo");
    EXPECT_EQ(files_under(dir.path()), wanted);
    const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    EXPECT_EQ(fs::status(dir / "upgrade").permissions() & exec, exec);
    EXPECT_EQ(fs::status(dir / "upgrade_install.sh").permissions() & exec, exec);
    // The window's module is read, never run, and only its owner may change
    // it: the updater loads it only then.
    EXPECT_EQ(fs::status(dir / "upgrade-window.so").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // What it left out, and how to have it.
    EXPECT_NE(r.output.find("--component system"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("--component publisher"), std::string::npos) << r.output;
}

// A shipped build's programs go out stripped, as the package's do; a
// sanitizer or Debug build's keep their symbols for the reports.
TEST(InstallLayout, ProgramsAreStrippedInAShippedBuild)
{
    ASSERT_TRUE(has_symbols(UPGRADE_BINARY)) << "the built updater has no symbols to strip";
    ScopedTempDir dir;
    for (const char *component : {"", "system", "publisher"})
        ASSERT_EQ(install(dir.path(), component).status, 0) << component;
    for (const char *program : {"upgrade", "upgrade-window.so", "libexec/upgrade/upgrade-root-install",
                                "bin/upgrade-publish"})
        EXPECT_EQ(has_symbols(dir / program), !shipped_build()) << program;
}

// The machine's part, which root installs once into a system prefix: the
// privileged installer, the polkit action naming it, the manual page, and
// the window's desktop entry and icons.
TEST(InstallLayout, SystemComponentInstallsThePrivilegedInstallerItsActionAndPage)
{
    ScopedTempDir dir;
    RunResult r = install(dir.path(), "system");
    ASSERT_EQ(r.status, 0) << r.output << r.errors;
    std::set<std::string> expected = {"libexec/upgrade/upgrade-root-install",
                                      "share/polkit-1/actions/org.upgrade.root-install.policy",
                                      "share/man/man1/upgrade.1"};
    expected.merge(desktop_files());
    EXPECT_EQ(files_under(dir.path()), expected);
    // A host tool's updater is elsewhere: the entry starts the one on PATH.
    expect_desktop_files(dir.path(), "upgrade");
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
