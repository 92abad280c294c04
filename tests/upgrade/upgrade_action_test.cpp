// The "upgrade" button's action in the test process: the real window, a
// real server on 127.0.0.1 and a real install script.
#include "bytes.h"
#include "common/upgrade_globals.h"
#include "gui/widgets.h"
#include "installation.h"
#include "loopback.h"
#include "platform/trust.h"
#include "process.h"
#include "recording_script.h"
#include "temp_dir.h"
#include "updater_fixture.h"
#include "updater_window.h"
#include "upgrade/install_script.h"
#include "upgrade/upgrade_action.h"
#include "upgrade/window_check.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Action : public UpdaterFixture {
protected:
    Action() : UpdaterFixture("upgrade action") {}

    std::string package = make_package(3 << 20);

    void SetUp() override
    {
        UpdaterFixture::SetUp();
        publish("1.1", site.package_url("tool-1.1.tar.gz"));
    }

    void publish(const std::string &version, const std::string &url)
    {
        site.publish(plain_document(version, url), package);
    }
};

TEST_F(Action, DownloadsThePackageAndRunsTheScriptOnIt)
{
    press();
    ASSERT_TRUE(script_ran(inst)) << said;
    // "./": a name can never be taken for one of the script's options.
    std::vector<std::string> expected{"2", (inst / "upgrade_install.sh").string(), "./tool-1.1.tar.gz",
                                      inst.string()};
    EXPECT_EQ(expected, script_args(inst));
    EXPECT_EQ(work.string() + "\n", script_cwd(inst));
    EXPECT_TRUE(script_received(inst) == package) << "the script got the whole package";
    EXPECT_TRUE(read_file(work / "tool-1.1.tar.gz") == package);
    // The installed package also stays as the base of the next upgrade.
    EXPECT_EQ((Names{"tool-1.1.tar.gz", ".upgrade-base", ".upgrade-base.index"}), files_in(work));

    // Done: a full bar that stands still, and no more offer of 1.1. This
    // script leaves config.ini at 1.0, and the label says so.
    EXPECT_EQ("installed", bar_text());
    EXPECT_EQ(1.0, bar_fraction());
    EXPECT_FALSE(bar_pulsing());
    EXPECT_EQ(0u, pulse_timer);
    EXPECT_FALSE(button_usable());
    EXPECT_EQ(" The installed version is 1.0 ", label_text());
    EXPECT_EQ("last ver : 1.1, cur ver : 1.0\n\n", said);
}

// The script is watched from the main loop: while it runs the bar pulses
// "uncompress install" and the window handles its events; when it ends the
// bar is full and the label names what config.ini now holds.
TEST_F(Action, TheWindowLivesWhileTheScriptRuns)
{
    // It ends once the test says go.
    write_file(inst / "upgrade_install.sh",
               "here=$(dirname \"$0\")\n: > \"$here/started\"\n"
               "while [ ! -e \"$here/go\" ]; do sleep 0.01; done\n"
               "printf 'qmx_version\\n1.1\\nqmx_version_end\\n' > \"$here/config.ini\"\n: > \"$here/done\"\n");
    start_upgrade();
    ASSERT_TRUE(install_running()) << said;
    EXPECT_EQ("uncompress install", bar_text());
    EXPECT_FALSE(button_usable());
    EXPECT_NE(std::string::npos, label_text().find(" lastest version : 1.1\n"));

    // Events are handled meanwhile: an idle callback runs, the bar pulses.
    static bool idle_ran;
    idle_ran = false;
    g_idle_add([](gpointer) -> gboolean {
        idle_ran = true;
        return G_SOURCE_REMOVE;
    }, nullptr);
    EXPECT_TRUE(bar_pulsing());
    EXPECT_TRUE(idle_ran);
    EXPECT_TRUE(bar_pulsing()) << "the bar goes on pulsing";
    EXPECT_TRUE(wait_until([&] { return fs::exists(inst / "started"); }));
    EXPECT_FALSE(fs::exists(inst / "done")) << "all this while the script ran";
    EXPECT_TRUE(install_running());

    write_file(inst / "go", "");
    wait_for_install();
    EXPECT_TRUE(fs::exists(inst / "done"));
    EXPECT_EQ("installed", bar_text());
    EXPECT_EQ(1.0, bar_fraction());
    EXPECT_FALSE(bar_pulsing());
    EXPECT_FALSE(button_usable());
    EXPECT_EQ(" The current version is the latest version ", label_text());
    EXPECT_STREQ("1.1\n", upgrade.current_version);
    EXPECT_EQ((Names{"tool-1.1.tar.gz", ".upgrade-base", ".upgrade-base.index"}), files_in(work));
    EXPECT_EQ("last ver : 1.1, cur ver : 1.0\n\n", said);
}

// Closing the window does not stop the script: it runs to its end, and the
// installed package is still kept as the next base (its index is left to
// the next upgrade).
TEST_F(Action, AWindowClosedWhileTheScriptRunsLetsItFinish)
{
    // It ends once the test says go.
    write_file(inst / "upgrade_install.sh",
               "here=$(dirname \"$0\")\nwhile [ ! -e \"$here/go\" ]; do sleep 0.01; done\n: > \"$here/done\"\n");
    start_upgrade();
    ASSERT_TRUE(install_running()) << said;
    close_updater_window();
    EXPECT_TRUE(window_closed());
    EXPECT_FALSE(fs::exists(inst / "done"));
    write_file(inst / "go", "");
    wait_for_install();
    EXPECT_TRUE(fs::exists(inst / "done"));
    EXPECT_EQ((Names{"tool-1.1.tar.gz", ".upgrade-base"}), files_in(work));
    EXPECT_EQ(0u, pulse_timer);
    EXPECT_EQ("last ver : 1.1, cur ver : 1.0\n\n", said);
}

TEST_F(Action, NothingNewerDownloadsNothing)
{
    publish("1.0", site.package_url("tool-1.0.tar.gz"));
    press();
    EXPECT_EQ(0, site.package_requests());
    EXPECT_FALSE(script_ran(inst));
    EXPECT_TRUE(button_usable());
    EXPECT_EQ("ready", bar_text());
    EXPECT_EQ(" The current version is the latest version ", label_text());
}

TEST_F(Action, UnreachableServerLeavesTheButtonUsable)
{
    ClosedPort nobody;
    g_strlcpy(version_json_url, nobody.url("/version.json").c_str(), sizeof version_json_url);
    press();
    EXPECT_TRUE(button_usable());
    EXPECT_EQ("no connection", bar_text());
    EXPECT_FALSE(script_ran(inst));
    EXPECT_NE(std::string::npos, said.find("version json is NULL\n"));
}

TEST_F(Action, PackageUrlWithoutSlashStops)
{
    publish("1.1", "tool-1.1.tar.gz");
    press();
    EXPECT_NE(std::string::npos, said.find("have no find fille name.\n"));
    EXPECT_FALSE(button_usable());
    EXPECT_EQ("package URL names no file", bar_text());
    EXPECT_FALSE(script_ran(inst));
}

TEST_F(Action, ErrorPageIsNoPackage)
{
    site.set_package_status(404);
    press();
    EXPECT_NE(std::string::npos, said.find("perform error : 22 "));
    EXPECT_NE(std::string::npos, said.find("downloadfile_from_url fail.\n"));
    EXPECT_TRUE(button_usable());
    EXPECT_EQ("download failed: HTTP 404", bar_text());
    EXPECT_EQ(0.0, bar_fraction());
    EXPECT_FALSE(script_ran(inst));
    EXPECT_TRUE(files_in(work).empty());

    // The next press that finds nothing to do no longer shows that reason.
    publish("1.0", site.package_url("tool-1.0.tar.gz"));
    press();
    EXPECT_EQ("ready", bar_text());
    EXPECT_EQ(" The current version is the latest version ", label_text());
}

TEST_F(Action, RetryAfterACutTransferHandsOverOneWholeCopy)
{
    site.set_cut_short(true);
    press();
    EXPECT_NE(std::string::npos, said.find("downloadfile_from_url fail.\n"));
    EXPECT_TRUE(button_usable());
    EXPECT_EQ("download failed: connection lost", bar_text());
    EXPECT_TRUE(files_in(work).empty()) << "no partial file under the package name";

    site.set_cut_short(false);
    press();
    ASSERT_TRUE(script_ran(inst));
    EXPECT_EQ(package.size(), script_received(inst).size());
    EXPECT_TRUE(script_received(inst) == package);
}

// Nothing is spent on an install that could not happen.
TEST_F(Action, MissingScriptStopsBeforeTheDownload)
{
    fs::remove(inst / "upgrade_install.sh");
    press();
    EXPECT_EQ("have no find upgrade file.", bar_text());
    EXPECT_FALSE(button_usable());
    EXPECT_EQ(0, site.package_requests());
    EXPECT_TRUE(files_in(work).empty());
    EXPECT_FALSE(bar_pulsing());
    EXPECT_EQ("last ver : 1.1, cur ver : 1.0\n\n", said);
}

// Checked again once the package is there: a script that went meanwhile
// is not run, and the package stays.
TEST_F(Action, ScriptRemovedDuringTheDownloadIsMissedBeforeTheInstall)
{
    site.server().http().Get("/going/tool.tar.gz", [this](const test_http::Request &, test_http::Response &res) {
        fs::remove(inst / "upgrade_install.sh");
        res.set_content(package, "application/gzip");
    });
    publish("1.1", site.url("/going/tool.tar.gz"));
    press();
    EXPECT_EQ("have no find upgrade file.", bar_text());
    EXPECT_FALSE(button_usable());
    EXPECT_TRUE(read_file(work / "tool.tar.gz") == package);
    EXPECT_FALSE(script_ran(inst));
}

// The script learns the version it installs from the environment, whatever
// the updater's own environment held; that stays as it was.
TEST_F(Action, TheScriptLearnsTheVersionItInstalls)
{
    write_file(inst / "upgrade_install.sh",
               "here=$(dirname \"$0\")\nprintf '%s\\n' \"$UPGRADE_VERSION\" > \"$here/version\"\n"
               "env | grep -c '^UPGRADE_VERSION=' > \"$here/entries\"\n");
    setenv("UPGRADE_VERSION", "stale", 1);
    press();
    EXPECT_STREQ("stale", getenv("UPGRADE_VERSION"));
    unsetenv("UPGRADE_VERSION");
    EXPECT_EQ("1.1\n", read_file(inst / "version")) << said;
    EXPECT_EQ("1\n", read_file(inst / "entries"));
}

// A script that is there but may not run says why; once its modes are put
// right, pressing again installs.
TEST_F(Action, AScriptThatMayNotRunSaysWhy)
{
    struct {
        const char *name;
        void (*arrange)(const fs::path &script);
        const char *bar;
    } cases[] = {
        {"others_can_write_it",
         [](const fs::path &script) { fs::permissions(script, fs::perms::others_write, fs::perm_options::add); },
         "install script may not run: other users can change it"},
        {"a_directory",
         [](const fs::path &script) {
             fs::remove(script);
             fs::create_directory(script);
         },
         "install script may not run: not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        install_recording_script(inst);
        c.arrange(inst / "upgrade_install.sh");
        set_button_sensitive(true);
        press();
        EXPECT_EQ(c.bar, bar_text());
        EXPECT_TRUE(button_usable()) << "the user can put it right and press again";
        EXPECT_FALSE(script_ran(inst));
        fs::remove_all(inst / "upgrade_install.sh");
    }
    install_recording_script(inst);
    press();
    EXPECT_TRUE(script_ran(inst));
    EXPECT_EQ("installed", bar_text());
}

TEST_F(Action, ShellCharactersReachTheScriptUnchanged)
{
    const std::string name = "tool;$(touch${IFS}pwned)&'x'`id`.tar.gz";
    publish("1.1", site.package_url(name));
    press();
    ASSERT_TRUE(script_ran(inst)) << said;
    EXPECT_EQ("./" + name, script_args(inst)[2]);
    EXPECT_EQ(inst.string(), script_args(inst)[3]) << "the directory with a space is one argument";
    EXPECT_FALSE(fs::exists(work / "pwned"));
    EXPECT_FALSE(fs::exists(inst / "pwned"));
    EXPECT_TRUE(script_received(inst) == package);
}

TEST_F(Action, UnparsableRecheckGoesOnWithTheEarlierDocument)
{
    ASSERT_EQ(1, check_has_upgrade());
    site.set_document("<html>maintenance</html>");
    press();
    EXPECT_NE(std::string::npos, said.find("cJSON_Parse fail.\n"));
    ASSERT_TRUE(script_ran(inst));
    EXPECT_EQ("./tool-1.1.tar.gz", script_args(inst)[2]);
}

TEST_F(Action, ClosingTheWindowDuringTheDownloadAbandonsIt)
{
    // The server, in the base fixture, outlives this fixture's members: its
    // replies hold bytes of their own.
    auto bytes = std::make_shared<const std::string>(package);
    TestServer &server = site.server();
    server.http().Get("/slow/tool.tar.gz", [bytes, &server](const test_http::Request &, test_http::Response &res) {
        res.set_content_provider(bytes->size(), "application/gzip",
                                 [bytes, &server](size_t offset, size_t, test_http::DataSink &sink) {
                                     sink.write(bytes->data() + offset, 64 * 1024);
                                     return server.hold(std::chrono::milliseconds(20));
                                 });
    });
    publish("1.1", site.url("/slow/tool.tar.gz"));
    bool usable_during_download = true;
    guint closer = g_timeout_add(300, [](gpointer usable) -> gboolean {
        *static_cast<bool *>(usable) = gtk_widget_get_sensitive(upgrade_btn);
        gtk_widget_destroy(gtk_widget_get_toplevel(glabel));
        return G_SOURCE_REMOVE;
    }, &usable_during_download);
    press();
    if (!window_closed())
        g_source_remove(closer);  // it must not fire in another test
    EXPECT_FALSE(usable_during_download);
    EXPECT_TRUE(window_closed());
    EXPECT_FALSE(script_ran(inst));
    EXPECT_TRUE(files_in(work).empty()) << "neither the package nor a temporary file";
    EXPECT_EQ(0u, pulse_timer);
}

// How the install script ended shows on the bar, which pulses no more:
// full for a script that succeeded, empty for one that failed.
TEST_F(Action, TheScriptsEndingIsShown)
{
    struct {
        const char *name;
        std::string script;
        const char *path;  // the updater's search path, which sh is never looked up on
        std::string line;  // after the check's line; "" for none
        const char *bar;
    } cases[] = {
        {"success", "exit 0\n", nullptr, "", "installed"},
        {"exit_status_3", "echo partly >&2\nexit 3\n", nullptr,
         "upgrade_install.sh failed with exit status 3.\n", "install failed"},
        {"killed", "kill -9 $$\n", nullptr, "upgrade_install.sh was ended by signal 9.\n",
         "install failed"},
        {"no_shell_on_the_path", "exit 0\n", "/nonexistent", "", "installed"},
    };
    const std::string saved_path = getenv("PATH");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        use_installation(inst, site.url("/version.json"));
        write_file(inst / "upgrade_install.sh", c.script);
        said.clear();
        set_button_sensitive(true);
        if (c.path)
            setenv("PATH", c.path, 1);
        press();
        setenv("PATH", saved_path.c_str(), 1);
        EXPECT_EQ("last ver : 1.1, cur ver : 1.0\n\n" + c.line, said);
        EXPECT_EQ(c.bar, bar_text());
        EXPECT_EQ(c.line.empty() ? 1.0 : 0.0, bar_fraction());
        EXPECT_FALSE(button_usable());
        EXPECT_FALSE(bar_pulsing());
    }
}

// A search path with an empty entry names the working directory, which may
// be one that others can add names to (sticky, as /tmp): another user's
// "sh" left there never runs in the user's name.
TEST_F(Action, AShLeftInTheWorkingDirectoryIsNeverRun)
{
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const fs::path ran = root / "planted sh ran";
    write_file(shared / "sh", "#!/bin/sh\n: > '" + ran.string() + "'\n");
    fs::permissions(shared / "sh", static_cast<fs::perms>(0755));
    if (geteuid() == 0) {
        ASSERT_EQ(0, lchown((shared / "sh").c_str(), 65534, 65534));
    }
    work_in(shared);
    const std::string saved_path = getenv("PATH");
    setenv("PATH", ":/usr/bin:/bin", 1);
    press();
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_TRUE(script_ran(inst)) << said;
    EXPECT_FALSE(fs::exists(ran)) << "the planted sh ran";
    EXPECT_EQ("installed", bar_text());
}

// The install script settles only a journal of its own. In an installation
// directory others may add names to (sticky), another user's journal would
// stop it after the download; it is named before anything is fetched.
TEST_F(Action, TheJournalIsJudgedBeforeTheDownload)
{
    struct {
        const char *name;
        bool (*arrange)(const fs::path &journal);  // false when only root could
        std::string line;                          // after the directory; "" when installed
    } cases[] = {
        {"another_users_file",
         [](const fs::path &journal) {
             write_file(journal, "upgrade_install.sh journal 1\n");
             return lchown(journal.c_str(), 65534, 65534) == 0;
         },
         ": its .upgrade-journal belongs to another user.\n"},
        {"another_users_link",
         [](const fs::path &journal) {
             fs::create_symlink("/etc/passwd", journal);
             return lchown(journal.c_str(), 65534, 65534) == 0;
         },
         ": its .upgrade-journal belongs to another user.\n"},
        {"the_users_own_link",
         [](const fs::path &journal) {
             fs::create_symlink(journal.parent_path() / "config.ini", journal);
             return true;
         },
         ": its .upgrade-journal is not a file.\n"},
        // Left by a cut-off run of the user's: the script settles it first.
        {"the_users_own_journal",
         [](const fs::path &journal) {
             write_file(journal, "upgrade_install.sh journal 1\n");
             return true;
         },
         ""},
    };
    fs::permissions(inst, fs::perms::all | fs::perms::sticky_bit);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path journal = inst / ".upgrade-journal";
        fs::remove_all(journal);
        if (!c.arrange(journal))
            continue;  // only root can give a file away
        said.clear();
        site.forget_requests();
        set_button_sensitive(true);
        press();
        if (c.line.empty()) {
            EXPECT_TRUE(script_ran(inst)) << said;
            EXPECT_EQ("installed", bar_text());
            continue;
        }
        EXPECT_EQ("last ver : 1.1, cur ver : 1.0\n\ncannot install into " + inst.string() + c.line, said);
        EXPECT_EQ(0, site.package_requests());
        EXPECT_TRUE(files_in(work).empty());
        EXPECT_FALSE(script_ran(inst));
        EXPECT_EQ("installation journal refused", bar_text());
        EXPECT_TRUE(button_usable()) << "once it is removed, pressing again can help";
    }
}

// The updater ignores SIGPIPE; the script, and a host tool it starts again,
// must not inherit that, nor a blocked signal.
TEST_F(Action, TheScriptStartsWithDefaultSignals)
{
    // Read by the shell itself: a child it starts would read the shell's
    // mask while the shell blocks every signal around starting it.
    write_file(inst / "upgrade_install.sh",
               "while read -r line; do case $line in SigIgn:*|SigBlk:*) echo \"$line\";; esac; done"
               " < /proc/$$/status > \"${0%/*}/signals\"\n");
    struct sigaction ignore = {}, saved_pipe = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved_pipe);
    sigset_t usr1, saved_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &saved_mask);
    press();
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    sigaction(SIGPIPE, &saved_pipe, nullptr);

    const std::string signals = read_file(inst / "signals");
    ASSERT_NE("", signals) << said;
    unsigned long long ignored = std::stoull(signals.substr(signals.find("SigIgn:") + 7), nullptr, 16);
    unsigned long long blocked = std::stoull(signals.substr(signals.find("SigBlk:") + 7), nullptr, 16);
    EXPECT_EQ(0u, ignored & (1ull << (SIGPIPE - 1))) << signals;
    EXPECT_EQ(0u, blocked) << signals;
}

// With the installation directory as the working directory, a document
// could name the package after a file the host tool or the updater needs.
TEST_F(Action, NamesTheInstallationUsesAreRefusedBeforeAnythingHappens)
{
    work_in(inst);
    fs::create_directories(inst / "icon");
    write_file(inst / "icon" / "ombrel_qmx48.ico", "icon");
    const std::string own_name = fs::read_symlink("/proc/self/exe").filename().string();
    write_file(inst / own_name, "the updater");
    const std::string config = read_file(inst / "config.ini");

    for (std::string name : {std::string("config.ini"), std::string("upgrade_install.sh"),
                             std::string("upgrade_install_engine.sh"), std::string("icon"), own_name, std::string(".upgrade-0123456789abcdef.part"),
                             std::string(".profile"), std::string(".."), std::string(".")}) {
        SCOPED_TRACE(name);
        said.clear();
        site.forget_requests();
        set_button_sensitive(true);
        publish("1.1", site.package_url(name));
        press();
        EXPECT_NE(std::string::npos,
                  said.find("package name \"" + name + "\" is refused: the installation or the "
                            "updater uses it.\n")) << said;
        EXPECT_EQ(0, site.package_requests());
        EXPECT_FALSE(button_usable()) << "as for a URL without a file name";
        EXPECT_EQ("package name refused", bar_text());
        EXPECT_FALSE(script_ran(inst));
        EXPECT_EQ(config, read_file(inst / "config.ini"));
        EXPECT_EQ(std::string(kRecordingScript), read_file(inst / "upgrade_install.sh"));
        EXPECT_EQ("the updater", read_file(inst / own_name));
        EXPECT_TRUE(fs::is_directory(inst / "icon"));
    }
}

// Whoever else may write the working directory could swap the checked
// package before the script opens it.
TEST_F(Action, WorkingDirectoryOthersCanWriteIsRefused)
{
    struct {
        const char *name;
        fs::perms mode;
        bool other_owner;
        bool accepted;
        gid_t group = static_cast<gid_t>(-1);  // -1: the user's primary group
    } cases[] = {
        {"owner_only", fs::perms::owner_all, false, true},
        {"others_read", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                            fs::perms::group_exec | fs::perms::others_exec, false, true},
        {"world_writable", fs::perms::all, false, false},
        {"group_writable", fs::perms::owner_all | fs::perms::group_all, false, false, 65534},
        // umask 002 in the user's own group: nobody else is in it.
        {"group_writable_private_group", fs::perms::owner_all | fs::perms::group_all, false,
         group_is_private(getegid(), geteuid())},
        {"others_writable", fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec,
         false, false},
        {"world_writable_sticky", fs::perms::all | fs::perms::sticky_bit, false, true},
        {"another_users", fs::perms::owner_all, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && geteuid() != 0)
            continue;  // only root can give a directory away
        fs::path dir = root / c.name;
        fs::create_directories(dir);
        work_in(dir);
        if (c.other_owner) {
            ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534));
        }
        if (c.group != static_cast<gid_t>(-1) && chown(dir.c_str(), -1, c.group) != 0)
            continue;  // only root can give a directory to a group it is not in
        fs::permissions(dir, c.mode);
        said.clear();
        site.forget_requests();
        fs::remove(inst / "args");
        set_button_sensitive(true);

        // An attacker waits to swap the package for their own.
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop) {
                if (fs::exists(dir / "tool-1.1.tar.gz"))
                    write_file(dir / "tool-1.1.tar.gz", "evil");
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        press();
        stop = true;
        swapper.join();
        if (c.accepted) {
            EXPECT_TRUE(script_ran(inst)) << said;
            EXPECT_EQ(std::string::npos, said.find("working directory")) << said;
        } else {
            EXPECT_EQ("last ver : 1.1, cur ver : 1.0\n\nthe working directory can be written by "
                      "other users: nothing downloaded.\n", said);
            EXPECT_EQ(0, site.package_requests());
            EXPECT_FALSE(script_ran(inst));
            EXPECT_TRUE(fs::is_empty(dir));
            EXPECT_TRUE(button_usable());
            EXPECT_EQ("working directory refused", bar_text());
        }
    }
}

}  // namespace
