// Withdrawn releases end to end: the publisher's tool withdraws a version,
// the installed updater tells an installation at it where it can go (on to
// a newer release, back to the installation the install script kept, or
// nowhere), and "roll back" ends the host tool and runs the script's
// --rollback. The attacks on the word "withdrawn" are performed for real.
#include "bytes.h"
#include "host_tool.h"
#include "http_server.h"
#include "process.h"
#include "temp_dir.h"
#include "window_probe.h"
#include "x11.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

const char kTitle[] = "Ombrel qmx upgrade";

// An install script that does what the sample one does with a kept
// installation, as far as the updater can see: --rollback swaps config.ini's
// version with the kept one (or refuses with the sample's line when none is
// kept), an upgrade writes the new version; each run is recorded in "runs".
const char kRollbackScript[] = R"(#!/bin/sh
dir=$2
kept=$dir/.upgrade-previous/version
if [ "$1" = --rollback ]; then
    if [ ! -f "$kept" ]; then
        echo "upgrade_install.sh: no previous installation is kept: nothing to roll back to." >&2
        exit 1
    fi
    back=$(cat "$kept")
    now=$(sed -n 2p "$dir/config.ini")
    printf 'qmx_version\n%s\nqmx_version_end\n' "$back" > "$dir/config.ini"
    printf '%s\n' "$now" > "$kept"
    echo "rollback $back" >> "$dir/runs"
    [ ! -e "$dir/host ended" ] || echo "after the host ended" >> "$dir/runs"
    echo "upgrade_install.sh: rolled back to $back"
    exit 0
fi
printf 'qmx_version\n%s\nqmx_version_end\n' "$UPGRADE_VERSION" > "$dir/config.ini"
echo "upgrade $1 $UPGRADE_VERSION" >> "$dir/runs"
)";

class Withdrawn : public testing::Test {
public:
    ScopedTempDir root{"withdrawn release"};
    fs::path inst = root / "inst dir";
    fs::path work = root / "work";
    fs::path site = root / "site";
    fs::path keys = root / "keys";
    fs::path probe = root / "window state";
    TestServer server;

    void SetUp() override
    {
        // Orphans of our host processes come to us, so their end can be seen.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        gdk_display_sync(gdk_display_get_default());
        ASSERT_TRUE(install_host_tool(inst));
        for (const fs::path &dir : {work, site, keys})
            fs::create_directories(dir);
        chmod(root.path().c_str(), 0755);
        write_file(inst / "upgrade_install.sh", kRollbackScript);
        chmod((inst / "upgrade_install.sh").c_str(), 0755);
        server.http().Get(R"(/([^/]+))", [this](const test_http::Request &req, test_http::Response &res) {
            const fs::path file = site / req.matches[1];
            if (!fs::is_regular_file(file)) {
                res.status = 404;
                return;
            }
            res.set_content(read_file(file), "application/octet-stream");
        });
        server.start();
        RunResult keygen = run_program({PUBLISH_BINARY, "keygen", (keys / "a").string()});
        ASSERT_EQ(0, keygen.status) << keygen.errors;
        write_file(inst / "release.pub", read_file(keys / "a.pub"));
        chmod((inst / "release.pub").c_str(), 0644);
    }

    std::string document_url() const { return server.url("/version.json"); }

    void set_installed(const std::string &version)
    {
        write_file(inst / "config.ini", "qmx_version\n" + version + "\nqmx_version_end\n");
    }

    // The previous installation the install script keeps, at `version`.
    void keep_previous(const std::string &version)
    {
        fs::create_directories(inst / ".upgrade-previous" / "release");
        chmod((inst / ".upgrade-previous").c_str(), 0755);
        chmod((inst / ".upgrade-previous" / "release").c_str(), 0700);
        write_file(inst / ".upgrade-previous" / "version", version + "\n");
        chmod((inst / ".upgrade-previous" / "version").c_str(), 0644);
    }

    // Publishes `version` with the publisher's tool, withdrawing `withdrawn`.
    void publish(const std::string &version, const std::vector<std::string> &withdrawn)
    {
        const std::string name = "tool-" + version + ".tar";
        write_file(site / name, std::string(4096, 't'));
        std::vector<std::string> args = {PUBLISH_BINARY, "release", "--force", "--document-url", document_url()};
        for (const std::string &v : withdrawn)
            args.insert(args.end(), {"--withdraw", v});
        args.insert(args.end(), {(site / name).string(), version, server.url("/" + name), "release " + version,
                                 (keys / "a").string(), (site / "version.json").string()});
        RunResult release = run_program(args);
        ASSERT_EQ(0, release.status) << release.errors;
    }

    // The published document with `member` (a JSON member) added after its
    // first "{": as a mirror or an attacker in the middle would.
    void add_to_document(const std::string &member)
    {
        std::string text = read_file(site / "version.json");
        text.insert(text.find('{') + 1, member + ",");
        write_file(site / "version.json", text);
    }

    // Starts a host process, a shell that starts the updater ("gui" when
    // asked) and waits for it.
    std::unique_ptr<Child> start_host(bool gui)
    {
        const std::string command = std::string("\"$0\" \"$1\"") + (gui ? " gui" : "") + " & echo $!; wait";
        return std::make_unique<Child>(
            std::vector<std::string>{"/bin/sh", "-c", command, (inst / "upgrade").string(), document_url()},
            work.string(), probe_environment(probe));
    }

    // Waits for the window to rest after showing a label that holds `text`.
    std::optional<WindowState> wait_for_label(const std::string &text)
    {
        return wait_for_probe(probe, [&](const WindowState &s) {
            return s.resting && s.label.find(text) != std::string::npos;
        });
    }

    std::string installed() const
    {
        const std::string text = read_file(inst / "config.ini");
        const size_t start = text.find('\n') + 1;
        return text.substr(start, text.find('\n', start) - start);
    }

    RunResult run_updater(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {(inst / "upgrade").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, work.string());
    }
};

TEST_F(Withdrawn, TheKeptPreviousInstallationIsOfferedAndRollingBackEndsTheHostFirst)
{
    set_installed("1.2");
    keep_previous("1.1");
    publish("1.2", {"1.2"});
    auto host = start_host(true);
    auto shown = wait_for_label("To go back to version 1.1");
    ASSERT_TRUE(shown) << describe(shown) << host->output();
    EXPECT_NE(std::string::npos, shown->label.find("The installed version 1.2 was withdrawn")) << shown->label;
    EXPECT_TRUE(shown->button);
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window);
    // The host tool goes first, exactly as for an upgrade; then the script.
    EXPECT_EQ(-SIGTERM, host->wait()) << host->output();
    auto done = wait_for_probe(probe, [](const WindowState &s) { return s.bar == "rolled back"; });
    ASSERT_TRUE(done) << describe(done);
    EXPECT_NE(std::string::npos, done->label.find("The installed version is now 1.1")) << done->label;
    EXPECT_EQ("1.1", installed());
    EXPECT_EQ("rollback 1.1\n", read_file(inst / "runs"));
    EXPECT_EQ("1.2\n", read_file(inst / ".upgrade-previous" / "version")) << "the step can be undone";
    close_window(window);
}

// The sample install script, as shipped: an install keeps the previous
// installation, and the window's "roll back" swaps it back in.
TEST_F(Withdrawn, TheSampleScriptsKeptInstallationIsGoneBackToFromTheWindow)
{
    for (const char *name : {"upgrade_install.sh", "upgrade_install_engine.sh"})
        fs::copy_file(fs::path(SOURCE_DIR) / "installer" / name, inst / name, fs::copy_options::overwrite_existing);
    write_file(inst / "tool", "tool 1.0\n");
    set_installed("1.0");
    const fs::path release = root / "release";
    fs::create_directories(release);
    write_file(release / "VERSION", "1.1\n");
    write_file(release / "tool", "tool 1.1\n");
    RunResult packed = run_program({"/bin/tar", "czf", (work / "tool-1.1.tar.gz").string(), "-C", release.string(),
                                    "VERSION", "tool"});
    ASSERT_EQ(0, packed.status) << packed.errors;
    RunResult installed_now = run_program({"/bin/sh", (inst / "upgrade_install.sh").string(), "./tool-1.1.tar.gz",
                                           inst.string()},
                                          work.string(), {"UPGRADE_VERSION=1.1"});
    ASSERT_EQ(0, installed_now.status) << installed_now.output << installed_now.errors;
    ASSERT_EQ("1.0\n", read_file(inst / ".upgrade-previous" / "version"));

    publish("1.1", {"1.1"});
    auto host = start_host(true);
    auto shown = wait_for_label("To go back to version 1.0");
    ASSERT_TRUE(shown) << describe(shown) << host->output();
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window);
    EXPECT_EQ(-SIGTERM, host->wait()) << host->output();
    auto done = wait_for_probe(probe, [](const WindowState &s) { return s.bar == "rolled back"; });
    ASSERT_TRUE(done) << describe(done);
    EXPECT_EQ("1.0", installed());
    EXPECT_EQ("tool 1.0\n", read_file(inst / "tool"));
    EXPECT_EQ("1.1\n", read_file(inst / ".upgrade-previous" / "version")) << "the step can be undone";
    close_window(window);
}

TEST_F(Withdrawn, ANewerReleaseIsOfferedAsUsualWithTheWithdrawalSaid)
{
    set_installed("1.2");
    keep_previous("1.1");
    publish("1.3", {"1.2"});
    Child updater({(inst / "upgrade").string(), document_url()}, work.string(), probe_environment(probe));
    auto shown = wait_for_label("lastest version : 1.3");
    ASSERT_TRUE(shown) << describe(shown) << updater.output();
    EXPECT_NE(std::string::npos, shown->label.find("The installed version 1.2 was withdrawn")) << shown->label;
    EXPECT_EQ(std::string::npos, shown->label.find("go back")) << shown->label;
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window);
    auto done = wait_for_probe(probe, [](const WindowState &s) { return s.bar == "installed"; });
    ASSERT_TRUE(done) << describe(done) << updater.output();
    EXPECT_EQ("1.3", installed());
    EXPECT_EQ("upgrade ./tool-1.3.tar 1.3\n", read_file(inst / "runs"));
    close_window(window);
}

// Nothing else ever installs an older version: a kept installation that is
// withdrawn too, none kept, or a kept "version" file that cannot be trusted
// all leave the window saying so, with nothing to press.
struct StuckCase {
    const char *name;
    std::vector<std::string> withdrawn;
    void (*arrange)(Withdrawn &t);
};

void PrintTo(const StuckCase &c, std::ostream *os) { *os << c.name; }

class Stuck : public Withdrawn, public testing::WithParamInterface<StuckCase> {};

const StuckCase kStuck[] = {
    {"previous_withdrawn_too", {"1.1", "1.2"}, [](Withdrawn &t) { t.keep_previous("1.1"); }},
    {"nothing_kept", {"1.2"}, [](Withdrawn &) {}},
    {"previous_group_writable", {"1.2"},
     [](Withdrawn &t) {
         t.keep_previous("1.1");
         chmod((t.inst / ".upgrade-previous" / "version").c_str(), 0664);
     }},
    // Never waited on: the window comes up and says so.
    {"previous_a_fifo", {"1.2"},
     [](Withdrawn &t) {
         t.keep_previous("1.1");
         fs::remove(t.inst / ".upgrade-previous" / "version");
         ASSERT_EQ(0, mkfifo((t.inst / ".upgrade-previous" / "version").c_str(), 0644));
     }},
    {"previous_a_link", {"1.2"},
     [](Withdrawn &t) {
         t.keep_previous("1.1");
         fs::rename(t.inst / ".upgrade-previous" / "version", t.root / "elsewhere");
         fs::create_symlink(t.root / "elsewhere", t.inst / ".upgrade-previous" / "version");
     }},
    {"previous_release_group_writable", {"1.2"},
     [](Withdrawn &t) {
         t.keep_previous("1.1");
         chmod((t.inst / ".upgrade-previous" / "release").c_str(), 0770);
     }},
    {"previous_another_users", {"1.2"},
     [](Withdrawn &t) {
         t.keep_previous("1.1");
         const passwd *tester = getpwnam("upgrade-tester");
         ASSERT_NE(nullptr, tester);
         ASSERT_EQ(0, chown((t.inst / ".upgrade-previous" / "version").c_str(), tester->pw_uid, tester->pw_gid));
     }},
};

TEST_P(Stuck, NothingIsOffered)
{
    set_installed("1.2");
    GetParam().arrange(*this);
    publish("1.2", GetParam().withdrawn);
    Child updater({(inst / "upgrade").string(), document_url()}, work.string(), probe_environment(probe));
    auto shown = wait_for_label("No other version can be installed here");
    ASSERT_TRUE(shown) << describe(shown) << updater.output();
    EXPECT_NE(std::string::npos, shown->label.find("The installed version 1.2 was withdrawn")) << shown->label;
    EXPECT_FALSE(shown->button);
    EXPECT_FALSE(fs::exists(inst / "runs"));
}

INSTANTIATE_TEST_SUITE_P(Withdrawn, Stuck, testing::ValuesIn(kStuck),
                         [](const testing::TestParamInfo<StuckCase> &info) { return std::string(info.param.name); });

TEST_F(Withdrawn, AWithdrawnListOutsideTheSignatureIsRefused)
{
    set_installed("1.2");
    keep_previous("1.1");
    publish("1.3", {});
    add_to_document(R"("withdrawn": ["1.2"])");
    Child updater({(inst / "upgrade").string(), document_url()}, work.string(), probe_environment(probe));
    auto shown = wait_for_probe(probe, [](const WindowState &s) { return s.bar == "signature refused"; });
    ASSERT_TRUE(shown) << describe(shown) << updater.output();
    EXPECT_TRUE(updater.wait_for_output("version json \"withdrawn\" is not covered by \"members-signature\".\n"))
        << updater.output();
    EXPECT_EQ(std::string::npos, shown->label.find("withdrawn")) << shown->label;
}

TEST_F(Withdrawn, AnAttackersWithdrawnIsIgnoredWhereNoKeyCouldVerifyIt)
{
    fs::remove(inst / "release.pub");
    set_installed("1.2");
    keep_previous("1.1");
    publish("1.2", {});
    add_to_document(R"("withdrawn": ["1.2"])");
    Child updater({(inst / "upgrade").string(), document_url()}, work.string(), probe_environment(probe));
    auto shown = wait_for_label("The current version is the latest version");
    ASSERT_TRUE(shown) << describe(shown) << updater.output();
    EXPECT_TRUE(updater.wait_for_output("version json \"withdrawn\" ignored: no release key here to verify it by.\n"))
        << updater.output();
}

TEST_F(Withdrawn, CheckReportsAWithdrawnInstalledVersionWithItsOwnStatus)
{
    set_installed("1.2");
    publish("1.3", {"1.2"});
    RunResult check = run_updater({"--check", document_url()});
    EXPECT_EQ(4, check.status) << check.output;
    EXPECT_EQ("installed 1.2 (withdrawn), newest 1.3\n", check.output);
    set_installed("1.1");
    check = run_updater({"--check", document_url()});
    EXPECT_EQ(2, check.status) << check.output;
}

TEST_F(Withdrawn, RollbackCommandGoesBackOrSaysNothingIsKept)
{
    set_installed("1.2");
    RunResult nothing = run_updater({"--rollback"});
    EXPECT_EQ(1, nothing.status);
    EXPECT_EQ("no previous installation is kept: nothing to roll back to.\n", nothing.output);
    EXPECT_FALSE(fs::exists(inst / "runs"));

    keep_previous("1.1");
    RunResult back = run_updater({"--rollback"});
    EXPECT_EQ(0, back.status) << back.output << back.errors;
    EXPECT_NE(std::string::npos, back.output.find("upgrade_install.sh: rolled back to 1.1\n")) << back.output;
    EXPECT_NE(std::string::npos, back.output.find("rolled back to 1.1.\n")) << back.output;
    EXPECT_EQ("1.1", installed());
}

// The publisher's tool: what --withdraw writes, as verify reads it back
// from the server, and the calls it refuses before anything is written.
TEST_F(Withdrawn, ThePublisherWithdrawsAndVerifyShowsIt)
{
    publish("1.3", {"1.2", "1.1"});
    RunResult verify = run_program({PUBLISH_BINARY, "verify", document_url(), (keys / "a.pub").string()});
    EXPECT_NE(std::string::npos, verify.output.find("signature : ok\n")) << verify.output << verify.errors;
    EXPECT_NE(std::string::npos, verify.output.find("withdrawn : 1.2, 1.1\n")) << verify.output;

    const std::string before = read_file(site / "version.json");
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--withdraw", ""}, "upgrade-publish: --withdraw : not a version of 1 to 15 printable bytes.\n"},
        {{"--withdraw", "1.2.3.4.5.6.7.8.9"},
         "upgrade-publish: --withdraw 1.2.3.4.5.6.7.8.9: not a version of 1 to 15 printable bytes.\n"},
        {{"--withdraw", "1.2", "--withdraw", "1.2"}, "upgrade-publish: --withdraw 1.2 is given twice.\n"},
    };
    for (const auto &[options, line] : refused) {
        SCOPED_TRACE(line);
        std::vector<std::string> args = {PUBLISH_BINARY, "release", "--force", "--document-url", document_url()};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {(site / "tool-1.3.tar").string(), "1.3", server.url("/tool-1.3.tar"), "d",
                                 (keys / "a").string(), (site / "version.json").string()});
        RunResult release = run_program(args);
        EXPECT_EQ(2, release.status);
        EXPECT_EQ(0u, release.errors.find(line)) << release.errors;
    }
    EXPECT_EQ(before, read_file(site / "version.json")) << "a refused call writes nothing";
}

// A host tool's own recovery: it starts "upgrade --rollback gui" and is
// ended before the script runs, as for an upgrade.
TEST_F(Withdrawn, RollbackCommandInGuiModeEndsTheHostToolFirst)
{
    set_installed("1.2");
    keep_previous("1.1");
    const std::string command = "trap ': > \"$1/host ended\"; exit 143' TERM; \"$0\" --rollback gui & echo $!; wait";
    Child host({"/bin/sh", "-c", command, (inst / "upgrade").string(), inst.string()}, work.string());
    ASSERT_TRUE(host.wait_for_output("\n"));
    const int updater = std::stoi(host.output());
    EXPECT_EQ(143, host.wait()) << host.output();
    // The updater, orphaned when its host ends, comes to us.
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return waitpid(updater, &status, WNOHANG) == updater; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ("rollback 1.1\nafter the host ended\n", read_file(inst / "runs"));
    EXPECT_EQ("1.1", installed());
}

}  // namespace
