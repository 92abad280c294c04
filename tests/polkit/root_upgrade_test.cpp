// An installation root owns, upgraded by a regular user through the real
// pkexec and a private polkitd (with_polkit.sh): the installed updater runs
// as that user under Xvfb, the administrator's answer is played by the
// rules file, and every way a user could turn the privileged installer is
// tried for real, both through the updater and by calling pkexec directly.
#include "bytes.h"
#include "http_server.h"
#include "polkit_session.h"
#include "process.h"
#include "temp_dir.h"
#include "window_probe.h"
#include "x11.h"
#include "xvfb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kTitle[] = "Ombrel qmx upgrade";

// The host tool as the user starts it: the updater in gui mode, waited for.
// `$3`, run when the updater ends it, is what the user does at that moment.
const char kHost[] = R"(umask 002
trap 'eval "$3"; exit 143' TERM
"$1" "$2" gui &
echo $!
wait
)";

// Records how root ran it, for the row that sets a hostile environment.
const char kRecordingScript[] = R"sh(#!/bin/sh
{ echo "uid $(id -u)"; env | sort | sed 's/^/env /'; } > "$2/ran"
)sh";

void own_by(const fs::path &path, uid_t uid, gid_t gid)
{
    ASSERT_EQ(0, lchown(path.c_str(), uid, gid)) << path;
}

class RootUpgrade : public testing::Test {
protected:
    ScopedTempDir scratch{"root upgrade"};  // root's
    fs::path inst = scratch / "opt/host tool";
    fs::path site = scratch / "site";
    fs::path work = scratch / "work";    // the user's working directory
    fs::path probe = scratch / "probe";  // the user's, for the window probe
    fs::path cache = scratch / "cache";  // the user's cache for this run, not their home's
    TestServer server;
    uid_t uid = 0;
    gid_t gid = 0;

    void SetUp() override
    {
        if (const char *why = polkit_skip_reason())
            GTEST_SKIP() << why;
        const passwd *user = getpwnam(polkit_user().c_str());
        ASSERT_NE(nullptr, user);
        uid = user->pw_uid;
        gid = user->pw_gid;
        // The updater, orphaned when its host ends, comes to us.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
        lay_out_installation();
        for (const fs::path &dir : {work, probe, cache}) {
            fs::create_directories(dir);
            own_by(dir, uid, gid);
        }
        fs::create_directories(site);
        serve_files(server, "/site/", site);
        server.start();
    }

    // As a package or a vendor's installer lays it out: root's, 0755/0644.
    void lay_out_installation()
    {
        const fs::path prefix = polkit_test_prefix();
        fs::create_directories(inst / "icon");
        fs::create_directories(inst / "bin");
        fs::copy_file(prefix / "upgrade", inst / "upgrade");
        fs::copy_file(prefix / "upgrade-window.so", inst / "upgrade-window.so");
        fs::copy_file(prefix / "icon/ombrel_qmx48.ico", inst / "icon/ombrel_qmx48.ico");
        fs::copy_file(prefix / "upgrade_install.sh", inst / "upgrade_install.sh");
        fs::copy_file(prefix / "upgrade_install_engine.sh", inst / "upgrade_install_engine.sh");
        write_file(inst / "config.ini", "qmx_version\n1.0\nqmx_version_end\n");
        write_file(inst / "bin/host-tool", "#!/bin/sh\necho 1.0\n");
        const fs::path key = scratch / "release.key";
        ASSERT_EQ(0, run_program({PUBLISH_BINARY, "keygen", key.string()}).status);
        fs::copy_file(scratch / "release.key.pub", inst / "release.pub");
        for (const auto &entry : fs::recursive_directory_iterator(scratch / "opt"))
            fs::permissions(entry.path(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
        fs::permissions(inst / "bin/host-tool", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
    }

    std::string document_url() { return server.url("/site/version.json"); }

    // Release `version` of the host tool, signed, at the document's URL,
    // withdrawing the versions `withdrawn`.
    void publish(const std::string &version, const std::vector<std::string> &withdrawn = {})
    {
        const fs::path tree = scratch / ("tree-" + version);
        fs::create_directories(tree / "bin");
        write_file(tree / "bin/host-tool", "#!/bin/sh\necho " + version + "\n");
        write_file(tree / "VERSION", version + "\n");
        const std::string name = "tool-" + version + ".tgz";
        ASSERT_EQ(0, run_program({"/usr/bin/tar", "-czf", (site / name).string(), "-C", tree.string(), "bin",
                                  "VERSION"})
                         .status);
        std::vector<std::string> args = {PUBLISH_BINARY, "release", "--force", "--document-url", document_url()};
        for (const std::string &bad : withdrawn)
            args.insert(args.end(), {"--withdraw", bad});
        args.insert(args.end(), {(site / name).string(), version, server.url("/site/" + name), "for every user",
                                 (scratch / "release.key").string(), (site / "version.json").string()});
        RunResult release = run_program(args);
        ASSERT_EQ(0, release.status) << release.errors;
    }

    // The host tool, as the user, from the working directory; `at_end` is
    // run by it when the updater ends it.
    std::unique_ptr<Child> start_host(const std::string &at_end = ":")
    {
        // The kept base and the lock go with the run, not into the account's home.
        std::vector<std::string> env = {"/usr/bin/env", "DISPLAY=" + xvfb_display(), "NO_AT_BRIDGE=1",
                                        "XDG_CACHE_HOME=" + cache.string()};
        for (const std::string &entry : probe_environment(probe / "state"))
            env.push_back(entry);
        env.insert(env.end(), {"/bin/sh", "-c", std::string("cd \"$0\" && ") + kHost, work.string(),
                               (inst / "upgrade").string(), document_url(), at_end});
        auto host = std::make_unique<Child>(as_polkit_user(env));
        EXPECT_TRUE(host->wait_for_output("\n"));
        return host;
    }

    std::optional<WindowState> wait_for_bar(const std::string &bar)
    {
        return wait_for_probe(probe / "state", [&](const WindowState &s) { return s.bar == bar; }, 60s);
    }

    bool installed(const std::string &version)
    {
        return read_file(inst / "config.ini") == "qmx_version\n" + version + "\nqmx_version_end\n" &&
               read_file(inst / "bin/host-tool") == "#!/bin/sh\necho " + version + "\n";
    }
};

TEST_F(RootUpgrade, TheAdministratorsYesInstallsTheSignedReleaseAsRoot)
{
    publish("1.1");
    auto host = start_host();
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window) << host->output() << host->errors();
    std::optional<WindowState> state = wait_for_bar("installed");
    EXPECT_TRUE(state) << describe(state) << host->output();
    EXPECT_TRUE(host->wait_for_output("upgrade-root-install: authorized\n")) << host->output();
    EXPECT_TRUE(installed("1.1")) << read_file(inst / "config.ini") << host->output();
    struct stat st {};
    ASSERT_EQ(0, stat((inst / "bin/host-tool").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid) << "installed by root";
    EXPECT_EQ(0u, st.st_mode & 022) << "with root's umask";
    EXPECT_TRUE(read_file(work / "tool-1.1.tgz") == read_file(site / "tool-1.1.tgz")) << "kept as the next base";
    close_window(window);
}

// The publisher withdraws the release root installed: the user's window
// offers the previous installation the sample script kept, and root goes
// back to it through the installer, which checks the withdrawal itself.
TEST_F(RootUpgrade, AWithdrawnReleaseIsRolledBackByRootOnTheSignedWord)
{
    publish("1.1");
    {
        auto host = start_host();
        XWindowId window = press_upgrade_button(kTitle);
        ASSERT_NE(0u, window) << host->output() << host->errors();
        std::optional<WindowState> state = wait_for_bar("installed");
        ASSERT_TRUE(state) << describe(state) << host->output();
        close_window(window);
    }
    ASSERT_TRUE(installed("1.1"));
    publish("1.1", {"1.1"});
    auto host = start_host();
    std::optional<WindowState> offered = wait_for_probe(probe / "state", [](const WindowState &s) {
        return s.resting && s.label.find("To go back to version 1.0") != std::string::npos;
    });
    ASSERT_TRUE(offered) << describe(offered) << host->output();
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window) << host->output() << host->errors();
    std::optional<WindowState> state = wait_for_bar("rolled back");
    EXPECT_TRUE(state) << describe(state) << host->output();
    EXPECT_TRUE(host->wait_for_output("upgrade-root-install: rolling ")) << host->output();
    EXPECT_TRUE(installed("1.0")) << read_file(inst / "config.ini") << host->output();
    close_window(window);
}

// While the desktop would ask for the password, the bar says so and the
// button waits; the answer then decides.
TEST_F(RootUpgrade, TheBarSaysItWaitsForAuthorization)
{
    ASSERT_TRUE(set_polkit_answer("held"));
    publish("1.1");
    auto host = start_host();
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window) << host->output() << host->errors();
    std::optional<WindowState> state = wait_for_bar("waiting for authorization");
    ASSERT_TRUE(state) << describe(state) << host->output();
    EXPECT_FALSE(state->button);
    EXPECT_TRUE(installed("1.0"));
    ASSERT_TRUE(release_polkit_answer("yes"));
    state = wait_for_bar("installed");
    EXPECT_TRUE(state) << describe(state) << host->output();
    EXPECT_TRUE(installed("1.1"));
    close_window(window);
}

// The answers the administrator can give but yes: the package is kept,
// and the button comes back.
struct Answer {
    const char *answer;
    const char *bar;
    const char *line;
};

void PrintTo(const Answer &answer, std::ostream *out)
{
    *out << answer.answer;
}

class RootUpgradeRefused : public RootUpgrade, public testing::WithParamInterface<Answer> {};

TEST_P(RootUpgradeRefused, NothingIsInstalledAndThePackageKept)
{
    ASSERT_TRUE(set_polkit_answer(GetParam().answer));
    publish("1.1");
    auto host = start_host();
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window) << host->output() << host->errors();
    std::optional<WindowState> state = wait_for_bar(GetParam().bar);
    ASSERT_TRUE(state) << describe(state) << host->output();
    EXPECT_TRUE(state->button) << "another press can still work";
    EXPECT_TRUE(host->wait_for_output(GetParam().line)) << host->output();
    EXPECT_TRUE(installed("1.0"));
    EXPECT_TRUE(read_file(work / "tool-1.1.tgz") == read_file(site / "tool-1.1.tgz")) << "the package is kept";
    close_window(window);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RootUpgradeRefused,
    testing::Values(Answer{"no", "authorization refused",
                           "the administrator's authorization was refused: not installed.\n"},
                    Answer{"agent", "no authentication agent",
                           "no authentication agent runs to ask for the administrator's password: not installed.\n"}),
    [](const testing::TestParamInfo<Answer> &info) { return std::string(info.param.answer); });

// What the user does to the package once the updater has checked it, at
// the moment the host tool is ended: root checks what it is handed.
struct LastMoment {
    const char *name;
    const char *at_end;  // run by the host in the working directory
    const char *said;
};

void PrintTo(const LastMoment &moment, std::ostream *out)
{
    *out << moment.name;
}

class RootUpgradeLastMoment : public RootUpgrade, public testing::WithParamInterface<LastMoment> {};

TEST_P(RootUpgradeLastMoment, IsRefusedWithNothingInstalled)
{
    publish("1.1");
    auto host = start_host(GetParam().at_end);
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window) << host->output() << host->errors();
    std::optional<WindowState> state = wait_for_bar("package refused");
    ASSERT_TRUE(state) << describe(state) << host->output();
    EXPECT_TRUE(state->button);
    EXPECT_TRUE(host->wait_for_output(GetParam().said)) << host->output();
    EXPECT_TRUE(installed("1.0"));
    close_window(window);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, RootUpgradeLastMoment,
    testing::Values(
        LastMoment{"Changed", "printf X | dd of=tool-1.1.tgz bs=1 seek=100 conv=notrunc 2>/dev/null",
                   "upgrade-root-install: the package is not the one the document signs: not installed.\n"},
        LastMoment{"Grown", "printf more >> tool-1.1.tgz",
                   "upgrade-root-install: the package is larger than its signed size: not installed.\n"},
        LastMoment{"Fifo", "rm -f tool-1.1.tgz && mkfifo tool-1.1.tgz",
                   "the package tool-1.1.tgz is no longer the updater's file: not installed.\n"},
        LastMoment{"Link", "rm -f tool-1.1.tgz && ln -s /etc/passwd tool-1.1.tgz",
                   "the package tool-1.1.tgz is no longer the updater's file: not installed.\n"}),
    [](const testing::TestParamInfo<LastMoment> &info) { return std::string(info.param.name); });

// The user calls pkexec on the installer themselves, with input and an
// environment of their choosing.
class RootInstallerCalled : public RootUpgrade {
protected:
    RunResult call(const std::string &input, const std::string &dir, const std::vector<std::string> &env = {})
    {
        const fs::path file = work / "handover";
        write_file(file, input);
        own_by(file, uid, gid);
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {"/bin/sh", "-c", "exec /usr/bin/pkexec \"$0\" \"$1\" \"$2\" < \"$3\"",
                                 polkit_installer().string(), dir, document_url(), file.string()});
        return run_program(as_polkit_user(argv), "", {}, 60s);
    }

    std::string handover(const std::string &document, const std::string &package)
    {
        return "upgrade-handover 1\ndocument " + std::to_string(document.size()) + "\n" + document + package;
    }
};

TEST_F(RootInstallerCalled, WithAnOlderSignedDocumentIsRefused)
{
    publish("0.9");
    RunResult r = call(handover(read_file(site / "version.json"), read_file(site / "tool-0.9.tgz")), inst.string());
    EXPECT_EQ(3, r.status) << r.output << r.errors;
    EXPECT_NE(std::string::npos, r.output.find("not newer than the installed 1.0")) << r.output;
    EXPECT_TRUE(installed("1.0"));
}

TEST_F(RootInstallerCalled, WithAnotherPackageIsRefused)
{
    publish("1.1");
    RunResult r = call(handover(read_file(site / "version.json"), with_flipped_byte(read_file(site / "tool-1.1.tgz"))),
                       inst.string());
    EXPECT_EQ(4, r.status) << r.output << r.errors;
    EXPECT_TRUE(installed("1.0"));
}

TEST_F(RootInstallerCalled, ForAFileOfTheUsersInTheInstallationIsRefused)
{
    publish("1.1");
    const std::string input = handover(read_file(site / "version.json"), read_file(site / "tool-1.1.tgz"));
    for (const char *name : {"upgrade_install.sh", "release.pub"}) {
        SCOPED_TRACE(name);
        own_by(inst / name, uid, gid);
        RunResult r = call(input, inst.string());
        EXPECT_EQ(2, r.status) << r.output << r.errors;
        EXPECT_NE(std::string::npos, r.output.find(name)) << r.output;
        EXPECT_TRUE(installed("1.0"));
        own_by(inst / name, 0, 0);
    }
}

TEST_F(RootInstallerCalled, ForADirectoryOfTheUsersIsRefused)
{
    publish("1.1");
    fs::create_directories(work / "mine");
    for (const char *name : {"config.ini", "upgrade_install.sh", "release.pub"})
        fs::copy_file(inst / name, work / "mine" / name);
    RunResult r = call(handover(read_file(site / "version.json"), read_file(site / "tool-1.1.tgz")),
                       (work / "mine").string());
    EXPECT_EQ(2, r.status) << r.output << r.errors;
    EXPECT_NE(std::string::npos, r.output.find("can be changed by other users")) << r.output;
}

// The caller's environment never reaches the install script root runs.
TEST_F(RootInstallerCalled, WithAHostileEnvironmentInstallsWithRootsOwn)
{
    write_file(inst / "upgrade_install.sh", kRecordingScript);
    publish("1.1");
    write_file(work / "evil", "touch \"$HOME/evil-ran\"\n");
    RunResult r = call(handover(read_file(site / "version.json"), read_file(site / "tool-1.1.tgz")), inst.string(),
                       {"LD_PRELOAD=" + (work / "evil.so").string(), "PATH=" + work.string() + ":/usr/bin:/bin",
                        "IFS=/", "ENV=" + (work / "evil").string(), "BASH_ENV=" + (work / "evil").string()});
    EXPECT_EQ(0, r.status) << r.output << r.errors;
    const std::string ran = read_file(inst / "ran");
    EXPECT_NE(std::string::npos, ran.find("uid 0\n")) << ran;
    for (const char *name : {"LD_PRELOAD", "IFS", "ENV", "BASH_ENV", "PKEXEC_UID"})
        EXPECT_EQ(std::string::npos, ran.find(std::string("env ") + name + "=")) << name << "\n" << ran;
    EXPECT_NE(std::string::npos, ran.find("env PATH=/usr/sbin:/usr/bin:/sbin:/bin\n")) << ran;
    EXPECT_NE(std::string::npos, ran.find("env UPGRADE_VERSION=1.1\n")) << ran;
}

}  // namespace
