// The installed program run by a regular user on an ordinary desktop: an
// account of its own with a private group, umask 002, a host tool laid out
// with mkdir and cp from what cmake --install made, a release published
// with upgrade-publish on 127.0.0.1, and the button pressed through the X
// server. Needs root (to become that user) and the account upgrade-tester,
// which scripts/install-deps creates.
#include "bytes.h"
#include "http_server.h"
#include "private_cache.h"
#include "process.h"
#include "temp_dir.h"
#include "window_probe.h"
#include "x11.h"
#include "xvfb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kTitle[] = "Ombrel qmx upgrade";
const char kAccount[] = "upgrade-tester";
const char kOnlyRoot[] = "only root can upgrade this installation";

struct Account {
    uid_t uid;
    gid_t gid;
    fs::path home;
};

std::optional<Account> tester()
{
    const passwd *entry = getpwnam(kAccount);
    if (!entry)
        return std::nullopt;
    return Account{entry->pw_uid, entry->pw_gid, entry->pw_dir};
}

// Lays out a host tool at 1.0 as a user does: mkdir, cp, a script of their
// own made executable, config.ini written by hand. `$1` is where, `$2` what
// cmake --install made.
const char kLayOut[] = R"(set -e
umask 002
dir="$1/host tool"
mkdir -p "$dir/icon" "$dir/bin" "$1/downloads"
cp "$2/upgrade" "$2/upgrade-window.so" "$dir/"
cp "$2/icon/ombrel_qmx48.ico" "$dir/icon/"
cat "$2/upgrade_install.sh" > "$dir/upgrade_install.sh"
cat "$2/upgrade_install_engine.sh" > "$dir/upgrade_install_engine.sh"
chmod +x "$dir/upgrade_install.sh"
printf 'qmx_version\n1.0\nqmx_version_end\n' > "$dir/config.ini"
printf '#!/bin/sh\necho 1.0\n' > "$dir/bin/host-tool"
chmod +x "$dir/bin/host-tool"
)";

// The host tool: starts the updater (`$1`, with the URL `$2`) in gui mode
// from the working directory and waits for it.
const char kHost[] = R"(umask 002
"$1" "$2" gui &
echo $!
wait
)";

class RealUser : public testing::Test {
protected:
    ScopedTempDir scratch{"real user"};  // root's: the release and what cmake --install made
    fs::path staging = scratch / "staging";
    fs::path site = scratch / "site";
    TestServer server;
    Account user{};
    fs::path run;  // the user's own, in their home
    fs::path inst, work;

    void SetUp() override
    {
        std::optional<Account> account = tester();
        if (geteuid() != 0 || !account)
            GTEST_SKIP() << "needs root and the account " << kAccount
                         << " with a private group (scripts/install-deps makes it)";
        user = *account;
        // The updater, orphaned when its host ends, comes to us.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
        RunResult install = run_program({"/usr/bin/cmake", "--install", BUILD_DIR, "--prefix", staging.string()});
        ASSERT_EQ(0, install.status) << install.output << install.errors;

        std::string dir = (user.home / "run-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(dir.data()));
        run = dir;
        ASSERT_EQ(0, chown(run.c_str(), user.uid, user.gid));
        inst = run / "host tool";
        work = run / "downloads";

        fs::create_directories(site);
        serve_files(server, "/site/", site);
        server.start();
    }

    void TearDown() override
    {
        std::error_code ignored;
        if (!run.empty())
            fs::remove_all(run, ignored);
    }

    // argv run as the user with their own environment and groups, the run's
    // directory as their home (so that their cache is the run's too), the
    // display and sanitizer settings of this test, and `env` besides.
    std::vector<std::string> as_user(const std::vector<std::string> &argv,
                                     const std::vector<std::string> &env = {}) const
    {
        std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                        "--regid=" + std::to_string(user.gid), "--init-groups", "--reset-env",
                                        "/usr/bin/env", "DISPLAY=" + xvfb_display(), "NO_AT_BRIDGE=1",
                                        "G_DEBUG=fatal-criticals", "HOME=" + run.string()};
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char *value = getenv(name))
                all.push_back(std::string(name) + "=" + value);
        }
        all.insert(all.end(), env.begin(), env.end());
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }

    testing::AssertionResult lay_out_as_user()
    {
        RunResult r = run_program(as_user({"/bin/sh", "-c", kLayOut, "sh", run.string(), staging.string()}));
        if (r.status != 0)
            return testing::AssertionFailure() << "laying out failed: " << r.output << r.errors;
        return testing::AssertionSuccess();
    }

    // A release of 1.1 with a VERSION file, published with upgrade-publish;
    // its document's URL.
    std::string publish_release()
    {
        const fs::path tree = scratch / "tree";
        fs::create_directories(tree / "bin");
        write_file(tree / "bin/host-tool", "#!/bin/sh\necho 1.1\n");
        write_file(tree / "VERSION", "1.1\n");
        const fs::path package = site / "tool-1.1.tgz";
        EXPECT_EQ(0, run_program({"/usr/bin/tar", "-czf", package.string(), "-C", tree.string(), "bin", "VERSION"})
                         .status);
        const fs::path key = scratch / "release.key";
        EXPECT_EQ(0, run_program({PUBLISH_BINARY, "keygen", key.string()}).status);
        RunResult release = run_program({PUBLISH_BINARY, "release", "--document-url", server.url("/site/version.json"),
                                         package.string(), "1.1",
                                         server.url("/site/tool-1.1.tgz"), "for a real user", key.string(),
                                         (site / "version.json").string()});
        EXPECT_EQ(0, release.status) << release.errors;
        return server.url("/site/version.json");
    }

    // As root installs: root's own, writable by root alone.
    testing::AssertionResult give_to_root() const
    {
        const fs::perms not_for_others = fs::perms::group_write | fs::perms::others_write;
        for (const auto &entry : fs::recursive_directory_iterator(inst)) {
            if (lchown(entry.path().c_str(), 0, 0) != 0)
                return testing::AssertionFailure() << "cannot give " << entry.path() << " to root";
            if (!entry.is_symlink())
                fs::permissions(entry.path(), not_for_others, fs::perm_options::remove);
        }
        if (chown(inst.c_str(), 0, 0) != 0)
            return testing::AssertionFailure() << "cannot give " << inst << " to root";
        fs::permissions(inst, not_for_others, fs::perm_options::remove);
        return testing::AssertionSuccess();
    }

    // The host tool, as the user, in `cwd`, the updater with `env` besides;
    // the updater's pid.
    std::unique_ptr<Child> start_host(const fs::path &cwd, const std::string &url, int *updater,
                                      const std::vector<std::string> &env = {}) const
    {
        auto host = std::make_unique<Child>(
            as_user({"/bin/sh", "-c", std::string("cd \"$0\" && ") + kHost, cwd.string(),
                     (inst / "upgrade").string(), url},
                    env));
        EXPECT_TRUE(host->wait_for_output("\n"));
        *updater = std::atoi(host->output().c_str());
        return host;
    }

    static std::optional<int> reap(int pid)
    {
        int status = 0;
        if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }))
            return std::nullopt;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    mode_t mode_of(const fs::path &path) const
    {
        struct stat st {};
        EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
        EXPECT_EQ(user.uid, st.st_uid) << path;
        EXPECT_EQ(user.gid, st.st_gid) << path;
        return st.st_mode & 07777;
    }
};

TEST_F(RealUser, AHostToolLaidOutUnderUmask002UpgradesEndToEnd)
{
    ASSERT_TRUE(lay_out_as_user());
    // As mkdir and an editor make them under umask 002: the user's private
    // group may write.
    EXPECT_EQ(0775u, mode_of(inst));
    EXPECT_EQ(0775u, mode_of(inst / "upgrade_install.sh"));
    EXPECT_EQ(0664u, mode_of(inst / "config.ini"));
    EXPECT_EQ(0775u, mode_of(work));
    const std::string url = publish_release();

    int updater = 0;
    auto host = start_host(work, url, &updater);
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window) << host->output() << host->errors();
    EXPECT_TRUE(host->wait_for_output("installed version 1.1", 30s)) << host->output() << host->errors();
    EXPECT_EQ(-SIGTERM, host->wait()) << "the host tool was asked to end";
    EXPECT_EQ("qmx_version\n1.1\nqmx_version_end\n", read_file(inst / "config.ini"));
    EXPECT_EQ("#!/bin/sh\necho 1.1\n", read_file(inst / "bin/host-tool"));
    EXPECT_TRUE(read_file(work / "tool-1.1.tgz") == read_file(site / "tool-1.1.tgz"));
    EXPECT_EQ(std::string::npos, host->output().find("other users")) << host->output();
    close_window(window);
    EXPECT_EQ(0, reap(updater));
}

// An installation the user cannot write, such as one root installed on a
// system without the privileged installer: the window tells of the
// release and of who can install it, and offers no button. A press does
// nothing (not even a check), the host tool keeps running and nothing is
// downloaded.
TEST_F(RealUser, AnInstallationOnlyRootCanUpgradeIsNotOffered)
{
    ASSERT_TRUE(lay_out_as_user());
    ASSERT_TRUE(give_to_root());
    const std::string url = publish_release();
    const int served_before = server.requests();
    const fs::path probe = run / "window state";

    int updater = 0;
    auto host = start_host(work, url, &updater, probe_environment(probe));
    auto shown = wait_for_probe(probe, [](const WindowState &w) { return w.bar == kOnlyRoot; });
    ASSERT_TRUE(shown && shown->bar == kOnlyRoot) << describe(shown) << host->output() << host->errors();
    EXPECT_NE(std::string::npos, shown->label.find(" lastest version : 1.1\n")) << shown->label;
    EXPECT_EQ(std::string::npos, shown->label.find("To upgrade")) << shown->label;
    EXPECT_FALSE(shown->button);
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window) << host->output() << host->errors();
    // Handled after the click, which came first.
    close_window(window);
    EXPECT_EQ(0, host->wait()) << "the host lived, and saw the updater end with 0";
    EXPECT_EQ(served_before + 1, server.requests()) << "the document at start-up, and nothing for the press";
    EXPECT_EQ(std::string::npos, host->output().find("not installed")) << host->output();
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_EQ("qmx_version\n1.0\nqmx_version_end\n", read_file(inst / "config.ini"));
}

// Root takes the installation over while the window offers the upgrade:
// the press checks again, finds that only root can install it, and says so
// on the console and the bar with nothing downloaded and the button greyed.
TEST_F(RealUser, AnInstallationRootTookSinceStartUpIsNotDownloadedFor)
{
    ASSERT_TRUE(lay_out_as_user());
    const std::string url = publish_release();
    const int served_before = server.requests();
    const fs::path probe = run / "window state";

    int updater = 0;
    auto host = start_host(work, url, &updater, probe_environment(probe));
    auto offered = wait_for_probe(probe, [](const WindowState &w) {
        return w.button && w.label.find("To upgrade, click button upgrade") != std::string::npos;
    });
    ASSERT_TRUE(offered && offered->button) << describe(offered) << host->output() << host->errors();
    ASSERT_TRUE(give_to_root());
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window) << host->output() << host->errors();
    const std::string line = "cannot write to the installation directory " + inst.string() + ": not installed.\n";
    EXPECT_TRUE(host->wait_for_output(line)) << host->output();
    auto refused = wait_for_probe(probe, [](const WindowState &w) { return w.bar == kOnlyRoot; });
    ASSERT_TRUE(refused && refused->bar == kOnlyRoot) << describe(refused);
    EXPECT_FALSE(refused->button);
    EXPECT_EQ(std::string::npos, refused->label.find("To upgrade")) << refused->label;
    close_window(window);
    EXPECT_EQ(0, host->wait()) << "the host lived, and saw the updater end with 0";
    EXPECT_EQ(served_before + 2, server.requests()) << "the document twice, and no package";
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_EQ("qmx_version\n1.0\nqmx_version_end\n", read_file(inst / "config.ini"));
}

// A host tool the user may not signal (root's, which started the updater as
// the user) is not ended, and nothing is installed beside it: the package
// is kept for a press once the host has gone.
TEST_F(RealUser, AHostThatCannotBeEndedIsNotInstalledOver)
{
    ASSERT_TRUE(lay_out_as_user());
    const std::string url = publish_release();
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && \"$@\" & echo $!; wait", "sh",
                                     work.string()};
    for (const std::string &arg : as_user({(inst / "upgrade").string(), url, "gui"}))
        argv.push_back(arg);
    Child host(argv);
    ASSERT_TRUE(host.wait_for_output("\n"));
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window) << host.output() << host.errors();
    EXPECT_TRUE(host.wait_for_output("host tool not ended: Operation not permitted.\n"
                                     "the host tool is still running: not installed.\n"))
        << host.output();
    close_window(window);
    EXPECT_EQ(0, host.wait()) << "the host lived, and saw the updater end with 0";
    EXPECT_EQ("qmx_version\n1.0\nqmx_version_end\n", read_file(inst / "config.ini"));
    EXPECT_EQ("#!/bin/sh\necho 1.0\n", read_file(inst / "bin/host-tool"));
    EXPECT_TRUE(read_file(work / "tool-1.1.tgz") == read_file(site / "tool-1.1.tgz")) << "the package is kept";
}

// In a working directory every user may add names to (sticky, as /tmp),
// another user's file at a name the download needs is named, not written.
TEST_F(RealUser, ANameAnotherUserHoldsIsNamed)
{
    ASSERT_TRUE(lay_out_as_user());
    const std::string url = publish_release();
    const std::string part = ".upgrade-" + sha256_hex(server.url("/site/tool-1.1.tgz")).substr(0, 16) + ".part";
    for (const std::string &taken : {std::string("tool-1.1.tgz"), part}) {
        SCOPED_TRACE(taken);
        const fs::path shared = scratch / ("shared " + taken);
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        write_file(shared / taken, "root's own");

        int updater = 0;
        auto host = start_host(shared, url, &updater);
        XWindowId window = press_upgrade_button(kTitle);
        ASSERT_NE(0u, window) << host->output() << host->errors();
        EXPECT_TRUE(host->wait_for_output(taken + " in the working directory belongs to another user: not "
                                                  "replaced.\ndownloadfile_from_url fail.\n"))
            << host->output();
        // The action has returned with that line; the host's wait ends only
        // once the updater has, so all below is final.
        close_window(window);
        EXPECT_EQ(0, host->wait()) << "the host lived, and saw the updater end with 0";
        EXPECT_EQ("root's own", read_file(shared / taken));
        EXPECT_EQ(Names{taken}, files_in(shared));
        EXPECT_EQ("qmx_version\n1.0\nqmx_version_end\n", read_file(inst / "config.ini"));
    }
}

// Run from the user's home, as a host tool usually runs it: the package is
// saved there, and the base the updater keeps goes to the installation's
// own folder in ~/.cache, made for the user alone.
TEST_F(RealUser, RunFromHomeTheUpdaterLeavesOnlyThePackageThere)
{
    ASSERT_TRUE(lay_out_as_user());
    const std::string url = publish_release();
    int updater = 0;
    auto host = start_host(run, url, &updater);
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window) << host->output() << host->errors();
    const fs::path folder = base_folder_of(inst, run / ".cache");
    EXPECT_TRUE(wait_until([&] { return fs::exists(folder / ".upgrade-base.index"); }, 30s))
        << host->output() << host->errors();
    close_window(window);
    EXPECT_EQ(0, reap(updater));
    EXPECT_EQ((Names{"host tool", "downloads", "tool-1.1.tgz", ".cache"}), files_in(run));
    EXPECT_TRUE(fs::equivalent(folder / ".upgrade-base", run / "tool-1.1.tgz"));
    for (const fs::path &dir : {run / ".cache", folder.parent_path(), folder})
        EXPECT_EQ(0700u, mode_of(dir)) << dir;
}

// Run from a directory the user cannot write ("/", a folder of root's), the
// updater names it on the console, and on the bar where it fits whole, and
// installs nothing.
TEST_F(RealUser, AWorkingDirectoryThatCannotBeWrittenIsNamed)
{
    ASSERT_TRUE(lay_out_as_user());
    const std::string url = publish_release();
    const fs::path roots = scratch / "a folder of root's with a name too long for the bar";
    fs::create_directories(roots);
    const struct {
        fs::path cwd;
        std::string bar;
    } cases[] = {
        {"/", "download failed: cannot save the package in /"},
        {roots, "download failed: cannot save the package: cannot write the working directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cwd);
        const fs::path probe = run / "window state";
        fs::remove(probe);
        int updater = 0;
        auto host = start_host(c.cwd, url, &updater, probe_environment(probe));
        XWindowId window = press_upgrade_button(kTitle);
        ASSERT_NE(0u, window) << host->output() << host->errors();
        EXPECT_TRUE(host->wait_for_output("fopen fail.\nthe working directory " + c.cwd.string() +
                                          " cannot be written: the package cannot be saved.\n"
                                          "downloadfile_from_url fail.\n"))
            << host->output();
        auto shown = wait_for_probe(probe, [&](const WindowState &w) { return w.bar == c.bar; });
        EXPECT_TRUE(shown && shown->bar == c.bar) << describe(shown);
        close_window(window);
        EXPECT_EQ(0, host->wait()) << "the host lived, and saw the updater end with 0";
        EXPECT_EQ("qmx_version\n1.0\nqmx_version_end\n", read_file(inst / "config.ini"));
        EXPECT_TRUE(fs::is_empty(roots));
    }
}

}  // namespace
