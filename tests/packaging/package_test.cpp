// The Debian package that cpack builds from this tree: its files, its
// declared dependencies, the programs in it, and lintian's verdict.
#include "build_cache.h"
#include "catalogue_languages.h"
#include "desktop_files.h"
#include "elf_hardening.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The packages, built once for the test run by DebianPackages.BuildForThisRun.
class PackageTest : public testing::Test {
protected:
    // Runs once, before the suite's first test, so the packages are looked up a single time; SetUp
    // then judges the shared map again before each test.
    static void SetUpTestSuite() { debs_ = test_packages(); }

    // A skip or a failed ASSERT here keeps the test's body from running, so the bodies may take it
    // that debs_ holds exactly the two packages and that neither is older than the built programs.
    void SetUp() override
    {
        // Packages are made from plain optimised builds; the sanitizer
        // builds are for testing only.
        if (!shipped_build())
            GTEST_SKIP() << "not a build that gets packaged";
        const std::string how = "the packages in " + test_packages_dir().string() +
                                " come from package_build's test, which ctest runs first";
        // The count and the two names are checked together: two entries that include both names
        // leave no room for a third or a misnamed package.
        ASSERT_EQ(debs_.size(), 2u) << how;
        ASSERT_TRUE(debs_.count("upgrade") && debs_.count("upgrade-publish")) << how;
        // Run on its own, this program could find an earlier build's packages.
        for (const char *program : {UPGRADE_BINARY, PUBLISH_BINARY})
            for (const auto &[name, path] : debs_)
                ASSERT_GE(fs::last_write_time(path), fs::last_write_time(program))
                    << "the package " << name << " is older than " << program << ": " << how;
    }

    // at() throws for a name that is not in the map; SetUp has already made sure of "upgrade" and
    // "upgrade-publish".
    static std::string deb(const std::string &package) { return debs_.at(package).string(); }

    // Both packages unpacked into root, as dpkg would lay them out.
    static void unpack_all(const ScopedTempDir &root)
    {
        // Both packages go into the same root, so a test sees the updater and the publisher side
        // by side, as on a machine with both installed. Nothing is configured or registered: dpkg
        // -x only extracts files.
        for (const auto &[name, path] : debs_)
            ASSERT_EQ(run_program({"/usr/bin/dpkg", "-x", path.string(), root.str()}).status, 0) << name;
    }

    // dpkg-deb -f: the control field, or "".
    static std::string field(const std::string &package, const std::string &name)
    {
        // Asked for a single field, dpkg-deb prints the bare value without the field's name, so
        // the output needs only its line end removed.
        RunResult r = run_program({"/usr/bin/dpkg-deb", "-f", deb(package), name});
        std::string value = r.output;
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    }

    // Static because GoogleTest makes a new fixture object for each test, while SetUpTestSuite
    // fills the map only once and without an object.
    static std::map<std::string, fs::path> debs_;  // by package name
};

std::map<std::string, fs::path> PackageTest::debs_;

// Every file of a package with its mode, from dpkg-deb -c; directories
// must be 0755 and everything root's.
std::map<std::string, std::string> files_of(const std::string &deb)
{
    // Returns a map from path to mode string. The checks in here are EXPECTs, since an ASSERT can
    // only be used in a function that returns void; a bad line is reported and the listing is read
    // on.
    RunResult listing = run_program({"/usr/bin/dpkg-deb", "-c", deb});
    EXPECT_EQ(listing.status, 0) << listing.errors;
    // "-rwxr-xr-x root/root     80368 2026-12-18 00:03 ./usr/lib/upgrade/upgrade"
    const std::regex entry(R"(^(\S+) (\S+)\s+\d+ \S+ \S+ \./(.*)$)");
    std::map<std::string, std::string> files;
    std::istringstream lines(listing.output);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        // The groups are mode, owner and the path after "./". The sample line above gives
        // "-rwxr-xr-x", "root/root" and "usr/lib/upgrade/upgrade". A symbolic link's third group
        // also holds its " -> target", so the expected table spells the link that way.
        EXPECT_TRUE(std::regex_match(line, m, entry)) << line;
        EXPECT_EQ(m[2], "root/root") << line;
        // The first letter of the mode tells a directory, which is checked and then left out of
        // the map. A line that did not match has empty groups and lands under an empty path, so
        // the comparison with the expected files fails as well.
        if (m[1].str()[0] == 'd')
            EXPECT_EQ(m[1], "drwxr-xr-x") << line;
        else
            files[m[3]] = m[1];
    }
    return files;
}

TEST_F(PackageTest, HoldsTheFilesWithTheirModes)
{
    // The lists are complete, as whole maps are compared: a file missing, a file too many or a
    // different mode each fails. A new installed file therefore needs its line here, except for
    // the catalogues, which are added in the loop below.
    const std::map<std::string, std::map<std::string, std::string>> expected = {
        {"upgrade",
         {
             {"usr/lib/upgrade/upgrade", "-rwxr-xr-x"},
             {"usr/lib/upgrade/upgrade-window.so -> window/upgrade-window.so", "lrwxrwxrwx"},
             {"usr/lib/upgrade/window/upgrade-window.so", "-rw-r--r--"},
             {"usr/lib/upgrade/upgrade_install.sh", "-rwxr-xr-x"},
             {"usr/lib/upgrade/upgrade_install_engine.sh", "-rw-r--r--"},
             {"usr/lib/upgrade/icon/ombrel_qmx48.ico", "-rw-r--r--"},
             {"usr/libexec/upgrade/upgrade-root-install", "-rwxr-xr-x"},
             {"usr/share/polkit-1/actions/org.upgrade.root-install.policy", "-rw-r--r--"},
             {"usr/share/applications/org.upgrade.Updater.desktop", "-rw-r--r--"},
             {"usr/share/icons/hicolor/16x16/apps/org.upgrade.Updater.png", "-rw-r--r--"},
             {"usr/share/icons/hicolor/24x24/apps/org.upgrade.Updater.png", "-rw-r--r--"},
             {"usr/share/icons/hicolor/32x32/apps/org.upgrade.Updater.png", "-rw-r--r--"},
             {"usr/share/icons/hicolor/48x48/apps/org.upgrade.Updater.png", "-rw-r--r--"},
             {"usr/share/icons/hicolor/64x64/apps/org.upgrade.Updater.png", "-rw-r--r--"},
             {"usr/share/icons/hicolor/128x128/apps/org.upgrade.Updater.png", "-rw-r--r--"},
             {"usr/share/icons/hicolor/256x256/apps/org.upgrade.Updater.png", "-rw-r--r--"},
             {"usr/share/icons/hicolor/scalable/apps/org.upgrade.Updater.svg", "-rw-r--r--"},
             {"usr/share/man/man1/upgrade.1.gz", "-rw-r--r--"},
             {"usr/share/doc/upgrade/copyright", "-rw-r--r--"},
             {"usr/share/doc/upgrade/changelog.gz", "-rw-r--r--"},
             {"usr/share/doc/upgrade/README.Debian", "-rw-r--r--"},
         }},
        {"upgrade-publish",
         {
             {"usr/bin/upgrade-publish", "-rwxr-xr-x"},
             {"usr/share/man/man1/upgrade-publish.1.gz", "-rw-r--r--"},
             {"usr/share/doc/upgrade-publish/copyright", "-rw-r--r--"},
             {"usr/share/doc/upgrade-publish/changelog.gz", "-rw-r--r--"},
         }},
    };
    // Taken by value on purpose: the loop adds the catalogues to its own copy of files, while the
    // table itself is const.
    for (auto [package, files] : expected) {
        SCOPED_TRACE(package);
        // The window's catalogues, where the system keeps every program's.
        if (package == "upgrade")
            for (const std::string &lang : catalogue_languages())
                files["usr/share/locale/" + lang + "/LC_MESSAGES/upgrade.mo"] = "-rw-r--r--";
        EXPECT_EQ(files_of(deb(package)), files);
    }
}

TEST_F(PackageTest, DeclaresComputedDependencies)
{
    // The output keeps its line end, which is why the Architecture check below adds one to the
    // field before comparing.
    RunResult arch = run_program({"/usr/bin/dpkg", "--print-architecture"});
    // dpkg-shlibdeps names each library's package with the least version
    // that has every symbol the programs use; a release machine needs no
    // toolkit for the publisher.
    const std::map<std::string, std::vector<std::pair<const char *, bool>>> needs = {
        {"upgrade", {{"libc6", true}, {"libgtk-3-0", true}, {"libcurl4", true},
                     {"libcjson1", true}, {"libssl3", true}}},
        {"upgrade-publish", {{"libc6", true}, {"libgtk-3-0", false}, {"libcurl4", true},
                             {"libcjson1", true}, {"libssl3", true}}},
    };
    // The bool beside each library says whether Depends must name it with a least version;
    // libgtk-3-0 is true for the updater and false for the publisher.
    for (const auto &[package, libraries] : needs) {
        SCOPED_TRACE(package);
        EXPECT_EQ(field(package, "Package"), package);
        EXPECT_EQ(field(package, "Architecture") + "\n", arch.output);
        // rfind with position 0 can only match at the start, so 0 means the file name begins with
        // package, underscore, version, underscore. The first underscore keeps "upgrade" from
        // being satisfied by a file of "upgrade-publish".
        EXPECT_EQ(fs::path(deb(package)).filename().string().rfind(
                      package + "_" + field(package, "Version") + "_", 0),
                  0u);
        const std::string depends = field(package, "Depends");
        // The name must stand at the start or after ", " and be followed by a "(>= ...)" that ends
        // the entry. So libc6 is not found inside a longer name, and an entry without a least
        // version does not count as a match.
        for (const auto &[library, needed] : libraries)
            EXPECT_EQ(needed, std::regex_search(depends, std::regex(std::string("(^|, )") + library +
                                                                    R"( \(>= [^)]+\)(,|$))")))
                << library << " in " << depends;
    }
}

TEST_F(PackageTest, ProgramsRunFromTheUnpackedTree)
{
    ScopedTempDir root;
    unpack_all(root);

    // Started without a URL, the updater ends by itself, so this shows that it loads and runs from
    // the unpacked tree without needing a server or a display.
    RunResult updater = run_program({(root / "usr/lib/upgrade/upgrade").string()});
    EXPECT_EQ(updater.status, 255);
    EXPECT_EQ(updater.output, "please config upgrade url.\n");

    RunResult publisher = run_program({(root / "usr/bin/upgrade-publish").string()});
    EXPECT_EQ(publisher.status, 2);
    EXPECT_NE(publisher.errors.find("upgrade-publish verify"), std::string::npos)
        << publisher.errors;

    // The installer refuses to be started but as root; a wrong call first.
    RunResult installer = run_program({(root / "usr/libexec/upgrade/upgrade-root-install").string()});
    EXPECT_EQ(installer.status, 1);
    EXPECT_NE(installer.errors.find("usage: upgrade-root-install"), std::string::npos) << installer.errors;
    // The action names the installer where the package puts it.
    EXPECT_NE(read_file(root / "usr/share/polkit-1/actions/org.upgrade.root-install.policy")
                  .find(">/usr/libexec/upgrade/upgrade-root-install</annotate>"),
              std::string::npos);

    for (const char *program : {"usr/lib/upgrade/upgrade", "usr/bin/upgrade-publish",
                                "usr/libexec/upgrade/upgrade-root-install"}) {
        const elf_hardening facts = read_elf_hardening((root / program).string());
        // One check covers all five properties; the report in the message is there to tell which
        // of them is lacking.
        EXPECT_TRUE(facts.pie && facts.bind_now && facts.relro && facts.stack_protector &&
                    facts.fortified)
            << program << "\n" << facts.report;
    }
    // The window's module is a shared object, not a program: all but PIE.
    const elf_hardening module = read_elf_hardening((root / "usr/lib/upgrade/upgrade-window.so").string());
    // The path read here is the package's symbolic link. Its target is relative,
    // window/upgrade-window.so, so it leads to the unpacked module and not to one installed on the
    // machine.
    EXPECT_TRUE(module.bind_now && module.relro && module.stack_protector && module.fortified)
        << module.report;
    // What a host tool links to finds its window beside the real updater.
    fs::create_directories(root / "tool");
    fs::create_symlink(root / "usr/lib/upgrade/upgrade", root / "tool/upgrade");
    // Both display variables are emptied so that no window can come up on the tester's screen.
    // Only the absence of the message about the window is checked below, not the exit status,
    // since nothing need answer at that loopback address.
    RunResult linked = run_program({(root / "tool/upgrade").string(), "http://127.0.0.1:9/v.json"}, "",
                                   {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(linked.output.find("cannot open the window"), std::string::npos) << linked.output;
}

// The entry names the updater where the package puts it.
TEST_F(PackageTest, DesktopEntryStartsThePackagedUpdater)
{
    ScopedTempDir root;
    unpack_all(root);
    // The two paths differ in kind: the files are looked for under the unpacked root, but the
    // entry must name the updater by its final absolute path, without the temporary root in front.
    expect_desktop_files(root / "usr", "/usr/lib/upgrade/upgrade");
    EXPECT_TRUE(fs::is_regular_file(root / "usr/lib/upgrade/upgrade"));
}

TEST_F(PackageTest, ManPagesRenderWithoutWarnings)
{
    ScopedTempDir root;
    unpack_all(root);
    for (const char *page : {"upgrade.1.gz", "upgrade-publish.1.gz"}) {
        // With -l, man reads the given file instead of searching its own path, so an installed
        // page of the same name cannot stand in. The fixed width and locale keep the rendering,
        // and thus its warnings, independent of the tester's terminal.
        RunResult shown =
            run_program({"/usr/bin/man", "--warnings=all", "-l",
                         (root / "usr/share/man/man1" / page).string()},
                        "", {"MANWIDTH=80", "LC_ALL=C.UTF-8"});
        EXPECT_EQ(shown.status, 0) << page;
        // Warnings go to standard error and need not change the exit status, so the empty text is
        // what shows there were none.
        EXPECT_EQ(shown.errors, "") << page;
        EXPECT_NE(shown.output.find("SYNOPSIS"), std::string::npos) << page;
    }
}

// No error, and no warning beyond the ones doc/publishing.md lists as kept.
TEST_F(PackageTest, LintianFindsNoError)
{
    // --no-cfg leaves out the machine's own lintian configuration, so the verdict does not depend
    // on who runs the test.
    RunResult lint = run_program({"/usr/bin/lintian", "--no-cfg", "--pedantic", deb("upgrade"),
                                  deb("upgrade-publish")},
                                 "", {}, std::chrono::seconds(300));
    ASSERT_TRUE(lint.status.has_value()) << "lintian did not finish";
    // An empty set means that every warning fails. To keep one, add its tag name here and to the
    // list in doc/publishing.md.
    const std::set<std::string> kept_warnings = {};
    std::istringstream lines(lint.output);
    std::string line;
    std::smatch m;
    // Group 1 is the severity letter and group 2 the tag's name: "W: upgrade-publish: some-tag
    // details" gives "W" and "some-tag". Lines of another form are passed over.
    const std::regex tag(R"(^([EWIPX]): upgrade[^:]*: (\S+))");
    while (std::getline(lines, line)) {
        if (!std::regex_search(line, m, tag))
            continue;
        // Only E and W are judged; the I, P and X lines match the pattern but pass.
        EXPECT_NE(m[1], "E") << line;
        if (m[1] == "W") {
            EXPECT_TRUE(kept_warnings.count(m[2])) << "a warning doc/publishing.md does not list: " << line;
        }
    }
    // Checked besides the tags, so that a run which failed without printing a line the pattern
    // knows is still noticed.
    EXPECT_EQ(lint.status, 0) << lint.output << lint.errors;
}

}  // namespace
