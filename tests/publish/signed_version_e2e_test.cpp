// The version a release is signed for is the version it is installed as:
// a package whose VERSION file says another is refused by release, and one
// that passes (or that --force let through) installed by the real updater
// and the shipped install script leaves config.ini at the signed version,
// so that the next check finds it up to date instead of offering it again.
#include "host_tool.h"
#include "http_server.h"
#include "process.h"
#include "temp_dir.h"
#include "x11.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char kTitle[] = "Ombrel qmx upgrade";

struct VersionCase {
    const char *name;
    const char *version_file;  // what the package's VERSION file says
    bool force;
};

void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

// A signed installation at 1.0 with the shipped install script, and a site
// of static files on 127.0.0.1.
class SignedVersion : public testing::TestWithParam<VersionCase> {
protected:
    ScopedTempDir root{"signed version"};
    fs::path inst = root / "inst dir";
    fs::path work = root / "work";
    fs::path site = root / "site";
    fs::path tree = root / "tree";
    std::string key = (root / "release.key").string();
    TestServer server;

    void SetUp() override
    {
        // A window of an earlier test must be gone before we look for ours.
        gdk_display_sync(gdk_display_get_default());
        ASSERT_TRUE(install_host_tool(inst));
        for (const char *script : {"upgrade_install.sh", "upgrade_install_engine.sh"})
            fs::copy_file(fs::path(SOURCE_DIR) / "installer" / script, inst / script,
                          fs::copy_options::overwrite_existing);
        for (const fs::path &d : {work, site, tree / "bin"})
            fs::create_directories(d);
        chmod(root.path().c_str(), 0755);
        serve_files(server, "/", site);
        server.start();
        ASSERT_EQ(0, run_program({PUBLISH_BINARY, "keygen", key}).status);
        fs::copy_file(key + ".pub", inst / "release.pub");
        chmod((inst / "release.pub").c_str(), 0644);
    }

    std::string document_url() const { return server.url("/version.json"); }

    // The package of the host tool whose VERSION file says `says`.
    std::string pack(const std::string &says)
    {
        write_file(tree / "bin/host-tool", "#!/bin/sh\necho new\n");
        write_file(tree / "VERSION", says + "\n");
        const std::string package = (site / "tool-1.3.0.tar.gz").string();
        RunResult run = run_program({PUBLISH_BINARY, "pack", tree.string(), package});
        EXPECT_EQ(0, run.status) << run.errors;
        return package;
    }

    RunResult release(const std::string &package, bool force)
    {
        std::vector<std::string> args = {PUBLISH_BINARY, "release", "--document-url", document_url()};
        if (force)
            args.push_back("--force");
        args.insert(args.end(), {package, "1.3.0", server.url("/tool-1.3.0.tar.gz"), "release 1.3.0", key,
                                 (site / "version.json").string()});
        return run_program(args);
    }

    // The check a host tool or a script makes, without a window.
    RunResult check()
    {
        return run_program({"/usr/bin/env", "-u", "DISPLAY", (inst / "upgrade").string(), "--check",
                            document_url()},
                           work.string());
    }
};

TEST_P(SignedVersion, TheInstalledVersionIsTheSignedOne)
{
    const VersionCase &c = GetParam();
    const std::string package = pack(c.version_file);
    if (c.force) {
        // Without --force, nothing is published.
        RunResult refused = release(package, false);
        EXPECT_EQ(1, refused.status);
        EXPECT_NE(std::string::npos, refused.errors.find("holds a VERSION file that says \"1.2.0\", not 1.3.0"))
            << refused.errors;
        EXPECT_FALSE(fs::exists(site / "version.json"));
        EXPECT_FALSE(fs::exists(package + ".index"));
    }
    RunResult published = release(package, c.force);
    ASSERT_EQ(0, published.status) << published.errors;
    RunResult verified = run_program({PUBLISH_BINARY, "verify", document_url(), (inst / "release.pub").string()});
    EXPECT_EQ(c.force ? 1 : 0, verified.status) << verified.output << verified.errors;
    EXPECT_NE(std::string::npos, verified.output.find(c.force ? "VERSION file : FAILED" : "VERSION file : ok (1.3.0)"))
        << verified.output;

    RunResult before = check();
    EXPECT_EQ(2, before.status) << before.output;
    EXPECT_NE(std::string::npos, before.output.find("installed 1.0, newest 1.3.0\n")) << before.output;

    Child updater({(inst / "upgrade").string(), document_url()}, work.string());
    ASSERT_TRUE(updater.wait_for_output("last ver : 1.3.0, cur ver : ")) << updater.output();
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window);
    EXPECT_TRUE(updater.wait_for_output("installed version 1.3.0")) << updater.output() << updater.errors();
    close_window(window);
    EXPECT_EQ(0, updater.wait());
    EXPECT_EQ("qmx_version\n1.3.0\nqmx_version_end\n", read_file(inst / "config.ini"));
    EXPECT_EQ("#!/bin/sh\necho new\n", read_file(inst / "bin/host-tool"));

    // The next start finds nothing to offer: no loop.
    RunResult after = check();
    EXPECT_EQ(0, after.status) << after.output;
    EXPECT_NE(std::string::npos, after.output.find("installed 1.3.0, newest 1.3.0\n")) << after.output;
}

const VersionCase kCases[] = {
    {"matching", "1.3.0", false},
    // Even a release that --force let through is installed as signed, by
    // the script that prefers the updater's version.
    {"forced_past_a_stale_version_file", "1.2.0", true},
};

INSTANTIATE_TEST_SUITE_P(Packages, SignedVersion, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
