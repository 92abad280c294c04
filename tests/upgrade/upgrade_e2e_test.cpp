// The installed program, started by a real host process, with the button
// pressed through the X server as a user would.
#include "bytes.h"
#include "delta/base.h"
#include "delta/base_index.h"
#include "host_tool.h"
#include "http_server.h"
#include "loopback.h"
#include "private_cache.h"
#include "process.h"
#include "recording_script.h"
#include "temp_dir.h"
#include "window_probe.h"
#include "x11.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kTitle[] = "Ombrel qmx upgrade";

// Sourced by the sample script, it leaves what the recording script leaves.
const char kHostileEngine[] = ": > \"$2/args\"\nexit 0\n";

// True when process pid has ended (a zombie waiting for its parent counts).
bool has_ended(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close_paren = text.rfind(')');
    return close_paren == std::string::npos || text.substr(close_paren + 2, 1) == "Z";
}

// True when pid has ended or a SIGTERM or SIGKILL waits for it: a signal is
// delivered a moment after it is sent, and a loaded machine may show the
// moment.
bool killed(int pid)
{
    if (has_ended(pid))
        return true;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const unsigned long long ending = (1ull << (SIGKILL - 1)) | (1ull << (SIGTERM - 1));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            if (std::stoull(line.substr(7), nullptr, 16) & ending)
                return true;
        }
    }
    return false;
}

class EndToEnd : public testing::Test {
protected:
    ScopedTempDir root{"upgrade e2e"};
    fs::path inst = root / "inst dir";
    fs::path work = root / "work";
    std::string package = std::string(2 << 20, 'p');
    std::atomic<int> host_pid{0};
    std::atomic<bool> host_gone_at_download{false};
    std::atomic<int> package_requests{0};
    std::atomic<bool> slow{false};
    // Set before the updater starts, through the setters below: the
    // handlers read them under settings_mutex.
    std::mutex settings_mutex;
    std::string served_version = "1.1";
    std::string package_name = "tool-1.1.tgz";
    std::string document_extra;  // further members of the document, as JSON
    int package_status = 200;
    bool cut_short = false;  // the connection drops halfway through the package
    fs::path site = root / "site";  // published files, served under /site/
    std::atomic<long long> site_range_bytes{0};
    std::atomic<int> site_whole_requests{0};  // for a whole package
    // Site files whose name ends so come 1 KiB at a time, as over a slow
    // line; read under settings_mutex.
    std::string slow_site_suffix;
    std::string version_path = "/version.json";  // what the host starts the updater with
    std::string package_url;  // where the document says the package is; "" for /pkg/NAME here
    ClosedPort nobody;        // a port that refuses every connection
    fs::path probe = root / "window state";  // what the updater's window shows
    // Last, so that it stops before anything its handlers read goes.
    TestServer server;

    void SetUp() override
    {
        // Orphans of our host processes come to us, so their end can be seen.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ASSERT_TRUE(install_host_tool(inst));
        fs::create_directories(work);

        server.http().Get("/version.json", [this](const test_http::Request &, test_http::Response &res) {
            std::lock_guard<std::mutex> lock(settings_mutex);
            const std::string url = package_url.empty() ? server.url("/pkg/" + package_name) : package_url;
            res.set_content(R"({"lastest-version": ")" + served_version + R"(", "url": ")" + url +
                                R"(", "descriptor": "e2e")" + document_extra + "}", "application/json");
        });
        server.http().Get(R"(/pkg/.*)", [this](const test_http::Request &, test_http::Response &res) {
            ++package_requests;
            // The updater waits for this answer, so a kill sent only after
            // the download could not arrive during this short wait.
            for (int i = 0; i < 100 && host_pid != 0 && !killed(host_pid); ++i)
                std::this_thread::sleep_for(10ms);
            host_gone_at_download = host_pid != 0 && killed(host_pid);
            std::unique_lock<std::mutex> lock(settings_mutex);
            res.status = package_status;
            const bool cut = cut_short;
            lock.unlock();
            if (cut) {
                res.set_content_provider(package.size(), "application/gzip",
                                         [this](size_t, size_t, test_http::DataSink &sink) {
                                             sink.write(package.data(), package.size() / 2);
                                             return false;
                                         });
                return;
            }
            if (!slow) {
                res.set_content(package, "application/gzip");
                return;
            }
            res.set_content_provider(package.size(), "application/gzip",
                                     [this](size_t offset, size_t, test_http::DataSink &sink) {
                                         sink.write(package.data() + offset, 16 * 1024);
                                         return server.hold(50ms);
                                     });
        });
        // As a static file server: ranges of any file, several in one answer.
        server.http().Get(R"(/site/([^/]+))", [this](const test_http::Request &req, test_http::Response &res) {
            const fs::path file = site / req.matches[1];
            if (!fs::is_regular_file(file)) {
                res.status = 404;
                return;
            }
            if (req.ranges.empty() && file.extension() == ".tar")
                ++site_whole_requests;
            for (const auto &[first, last] : req.ranges)
                site_range_bytes += last - first + 1;
            const std::string body = read_file(file);
            std::unique_lock<std::mutex> lock(settings_mutex);
            const std::string slow = slow_site_suffix;
            lock.unlock();
            if (slow.empty() || !file.string().ends_with(slow)) {
                res.set_content(body, "application/octet-stream");
                return;
            }
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [this, body](size_t offset, size_t length, test_http::DataSink &sink) {
                                         sink.write(body.data() + offset, std::min<size_t>(length, 1024));
                                         return server.hold(20ms);
                                     });
        });
        server.start();
    }

    template <typename Change>
    void change_settings(Change change)
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        change();
    }

public:
    void set_version(const std::string &version) { change_settings([&] { served_version = version; }); }
    void set_status(int status) { change_settings([&] { package_status = status; }); }
    void set_cut_short() { change_settings([&] { cut_short = true; }); }
    void set_extra(const std::string &members) { change_settings([&] { document_extra = members; }); }
    void set_package_name(const std::string &name) { change_settings([&] { package_name = name; }); }
    void set_slow() { slow = true; }
    void remove_script() { fs::remove(inst / "upgrade_install.sh"); }
    // The script behind a link, in a directory a group the user does not
    // own may write: one of its members could swap it.
    bool link_script_into_shared_directory()
    {
        const fs::path shared = root / "shared";
        fs::create_directories(shared);
        fs::rename(inst / "upgrade_install.sh", shared / "upgrade_install.sh");
        fs::create_symlink(shared / "upgrade_install.sh", inst / "upgrade_install.sh");
        fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                    fs::perms::others_exec);
        return chown(shared.c_str(), -1, 65534) == 0;
    }
    // Another user owns a directory above the installation: they could
    // rename it and put their own in its place.
    bool give_the_parent_away()
    {
        keep_program_apart(inst, program_apart.path());
        return chown(root.path().c_str(), 65534, 65534) == 0;
    }
    ScopedTempDir program_apart;
    void share_script()
    {
        fs::permissions(inst / "upgrade_install.sh", fs::perms::others_write, fs::perm_options::add);
    }
    // The sample script, and beside it an engine every user may write: any
    // of them could make it do what the script marks as having run.
    void share_engine()
    {
        fs::copy_file(SOURCE_DIR "/installer/upgrade_install.sh", inst / "upgrade_install.sh",
                      fs::copy_options::overwrite_existing);
        write_file(inst / "upgrade_install_engine.sh", kHostileEngine);
        fs::permissions(inst / "upgrade_install_engine.sh", fs::perms::others_write, fs::perm_options::add);
    }
    // The sample script's engine a link to another user's file in a
    // directory every user may add to (as /tmp).
    bool link_engine_to_another_users_file()
    {
        fs::copy_file(SOURCE_DIR "/installer/upgrade_install.sh", inst / "upgrade_install.sh",
                      fs::copy_options::overwrite_existing);
        const fs::path drop = root / "drop";
        fs::create_directories(drop);
        fs::permissions(drop, fs::perms::all | fs::perms::sticky_bit);
        write_file(drop / "engine.sh", kHostileEngine);
        fs::remove(inst / "upgrade_install_engine.sh");
        fs::create_symlink(drop / "engine.sh", inst / "upgrade_install_engine.sh");
        return chown((drop / "engine.sh").c_str(), 65534, 65534) == 0;
    }
    void set_unreachable_package()
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        package_url = nobody.url("/pkg/" + package_name);
    }
    // Anyone may write the working directory (mode 0777, no sticky bit).
    void share_work() { fs::permissions(work, fs::perms::all); }
    // Anyone may add names to the installation (sticky, as /tmp), and
    // another user has left a journal there, which the script would refuse.
    bool plant_journal()
    {
        fs::permissions(inst, fs::perms::all | fs::perms::sticky_bit);
        write_file(inst / ".upgrade-journal", "upgrade_install.sh journal 1\n");
        return lchown((inst / ".upgrade-journal").c_str(), 65534, 65534) == 0;
    }

protected:
    // Starts a host process: a shell that starts the updater in the
    // background, prints its pid, and waits for it; with `leave` it ends as
    // soon as the file `leave_now` appears instead.
    std::unique_ptr<Child> start_host(bool gui, bool leave = false)
    {
        return start_host_of(inst, version_path, gui, leave);
    }

    // The same for the installation in dir, its document at document_path.
    std::unique_ptr<Child> start_host_of(const fs::path &dir, const std::string &document_path, bool gui,
                                         bool leave = false)
    {
        std::string command = std::string("\"$0\" \"$1\"") + (gui ? " gui" : "") + " & echo $!;" +
                              (leave ? "while [ ! -e leave_now ]; do sleep 0.05; done" : "wait");
        auto host = std::make_unique<Child>(
            std::vector<std::string>{"/bin/sh", "-c", command, (dir / "upgrade").string(),
                                     server.url(document_path)},
            work.string(), probe_environment(probe));
        host_pid = host->pid();
        return host;
    }

    static int updater_pid(Child &host)
    {
        EXPECT_TRUE(host.wait_for_output("\n"));
        return std::stoi(host.output());
    }

    static XWindowId press_upgrade()
    {
        XWindowId window = press_upgrade_button(kTitle);
        EXPECT_NE(0u, window);
        return window;
    }

    // Waits for an adopted updater to end; its exit status.
    static std::optional<int> reap(int pid)
    {
        for (int i = 0; i < 400; ++i) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    static bool wait_for_file(const fs::path &path)
    {
        return wait_until([&] { return fs::exists(path); });
    }
};

TEST_F(EndToEnd, GuiModeEndsTheHostOnceThePackageIsThereThenInstalls)
{
    auto host = start_host(true);
    int updater = updater_pid(*host);
    XWindowId window = press_upgrade();
    ASSERT_TRUE(wait_for_file(inst / "received"));
    EXPECT_EQ(-SIGTERM, host->wait()) << "the host tool was asked to end, and did";
    EXPECT_FALSE(host_gone_at_download) << "the host ran on while the package was fetched";
    EXPECT_EQ((std::vector<std::string>{"2", (inst / "upgrade_install.sh").string(), "./tool-1.1.tgz",
                                        inst.string()}),
              script_args(inst));
    EXPECT_EQ(work.string() + "\n", script_cwd(inst));
    EXPECT_TRUE(read_file(work / "tool-1.1.tgz") == package);
    close_window(window);
    EXPECT_EQ(0, reap(updater));
}

// Every way the install cannot go ahead leaves the host tool, and the work
// unsaved in it, running.
struct StoppedCase {
    const char *name;
    bool (*arrange)(EndToEnd &test);  // before the updater starts; false when only root could
    std::string line;                 // the updater says why, or "" for nothing
    std::string bar;                  // and the window says why ("" when it is gone)
    bool button;                      // whether pressing again is offered
    bool downloads = true;            // whether the package is fetched first
};

void PrintTo(const StoppedCase &c, std::ostream *os) { *os << c.name; }

class HostKept : public EndToEnd, public testing::WithParamInterface<StoppedCase> {};

const std::string kZeroHash(64, '0');

const StoppedCase kStopped[] = {
    {"package_not_found", [](EndToEnd &t) { t.set_status(404); return true; }, "perform error : 22 ",
     "download failed: HTTP 404", true},
    {"package_unreachable", [](EndToEnd &t) { t.set_unreachable_package(); return true; },
     "perform error : 7 ", "download failed: no connection", true},
    {"connection_cut", [](EndToEnd &t) { t.set_cut_short(); return true; }, "downloadfile_from_url fail.\n",
     "download failed: connection lost", true},
    {"size_mismatch", [](EndToEnd &t) { t.set_extra(R"(, "size": 5)"); return true; },
     "package size mismatch", "download failed: wrong size", true},
    {"hash_mismatch",
     [](EndToEnd &t) {
         t.set_extra(R"(, "sha256": ")" + kZeroHash + '"');
         return true;
     },
     "package sha256 mismatch", "download failed: wrong checksum", true},
    {"name_refused", [](EndToEnd &t) { t.set_package_name("config.ini"); return true; },
     "package name \"config.ini\" is refused", "package name refused", false, false},
    // Saved in the installation, it would be loaded as the next window.
    {"name_of_the_window_module", [](EndToEnd &t) { t.set_package_name("upgrade-window.so"); return true; },
     "package name \"upgrade-window.so\" is refused", "package name refused", false, false},
    {"shared_working_directory", [](EndToEnd &t) { t.share_work(); return true; },
     "the working directory can be written by other users", "working directory refused", true, false},
    {"install_script_missing", [](EndToEnd &t) { t.remove_script(); return true; }, "",
     "have no find upgrade file.", false, false},
    {"install_script_may_not_run", [](EndToEnd &t) { t.share_script(); return true; },
     "upgrade_install.sh can be changed by other users: not run (", "install script may not run: other users can change it", true, false},
    {"script_linked_into_a_shared_directory", [](EndToEnd &t) { return t.link_script_into_shared_directory(); },
     "upgrade_install.sh can be changed by other users: not run (", "install script may not run: other users can change it", true, false},
    {"installation_under_another_users_directory", [](EndToEnd &t) { return t.give_the_parent_away(); },
     "upgrade_install.sh can be changed by other users: not run (", "install script may not run: other users can change it", true, false},
    {"install_engine_others_may_change", [](EndToEnd &t) { t.share_engine(); return true; },
     "upgrade_install.sh can be changed by other users: not run (", "install script may not run: other users can change it", true, false},
    {"install_engine_linked_to_another_users_file",
     [](EndToEnd &t) { return t.link_engine_to_another_users_file(); },
     "upgrade_install.sh can be changed by other users: not run (", "install script may not run: other users can change it", true, false},
    {"another_users_journal_in_the_installation", [](EndToEnd &t) { return t.plant_journal(); },
     "its .upgrade-journal belongs to another user.\n", "installation journal refused", true, false},
    {"window_closed_during_download", [](EndToEnd &t) { t.set_slow(); return true; }, "", "", false},
};

TEST_P(HostKept, WhenTheInstallCannotGoAhead)
{
    const StoppedCase &c = GetParam();
    if (!c.arrange(*this))
        GTEST_SKIP() << "only root can give a directory to another user or group";
    auto host = start_host(true);
    updater_pid(*host);
    XWindowId window = press_upgrade();
    if (!c.line.empty()) {
        EXPECT_TRUE(host->wait_for_output(c.line)) << host->output();
    } else if (slow) {
        // Closed in the middle of the download: the bar has counted part of it.
        auto counting = wait_for_probe(probe, [](const WindowState &w) { return w.fraction > 0; });
        ASSERT_TRUE(counting && counting->fraction > 0) << describe(counting);
        ASSERT_EQ(1, package_requests);
    } else {
        // The press's check, after which the action returns at once.
        EXPECT_TRUE(host->wait_for_output("last ver : 1.1, cur ver : 1.0\n\nlast ver : 1.1, cur ver : 1.0\n"))
            << host->output();
    }
    // The window says why, and offers the button again where that can help.
    if (!c.bar.empty()) {
        auto shown = wait_for_probe(probe, [&](const WindowState &w) { return w.bar == c.bar; });
        EXPECT_EQ(c.bar, shown ? shown->bar : "") << describe(shown);
        EXPECT_EQ(c.button, shown && shown->button) << describe(shown);
        EXPECT_EQ(0.0, shown ? shown->fraction : -1) << describe(shown);
    }
    // Once the action has returned, whatever it was going to do is done.
    if (!slow) {
        auto rest = wait_for_rest(probe);
        EXPECT_TRUE(rest && rest->resting) << describe(rest) << host->output();
    }
    EXPECT_FALSE(killed(host->pid())) << host->output();
    close_window(window);
    EXPECT_EQ(0, host->wait()) << "the host saw the updater end, and lived";
    if (!c.downloads) {
        EXPECT_EQ(0, package_requests) << "nothing was spent on an install that could not happen";
    }
    EXPECT_FALSE(script_ran(inst)) << "the script did not run";
    EXPECT_FALSE(script_ran(root / "shared")) << "not even behind a link";
    EXPECT_EQ("qmx_version\n1.0\nqmx_version_end\n", read_file(inst / "config.ini"));
}

INSTANTIATE_TEST_SUITE_P(Failures, HostKept, testing::ValuesIn(kStopped),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(EndToEnd, WithoutGuiTheHostIsLeftAlone)
{
    auto host = start_host(false);
    updater_pid(*host);
    XWindowId window = press_upgrade();
    ASSERT_TRUE(wait_for_file(inst / "received"));
    EXPECT_FALSE(has_ended(host->pid()));
    close_window(window);
    EXPECT_EQ(0, host->wait()) << "the host's wait saw the updater end with 0";
    EXPECT_NE(std::string::npos, host->output().find("last ver : 1.1, cur ver : 1.0\n\n"));
}

// An install script that takes its time: it says when it has started,
// waits until the test makes "go" beside it, sets config.ini to the new
// version and says when it is done.
const char kGatedScript[] = "here=$(dirname \"$0\")\n: > \"$here/started\"\n"
                            "while [ ! -e \"$here/go\" ]; do sleep 0.01; done\n"
                            "printf 'qmx_version\\n1.1\\nqmx_version_end\\n' > \"$here/config.ini\"\n"
                            ": > \"$here/done\"\n";

// Read from outside as a user sees it: while the script runs the bar
// pulses "uncompress install" and the window is redrawn and answers; then
// the bar is full and says the installation is done, and the label no
// longer offers the version just installed.
TEST_F(EndToEnd, TheWindowLivesWhileTheScriptRunsAndShowsTheEnd)
{
    write_file(inst / "upgrade_install.sh", kGatedScript);
    auto host = start_host(false);
    XWindowId window = press_upgrade();
    ASSERT_TRUE(wait_for_file(inst / "started")) << host->output();

    auto during = wait_for_probe(probe, [](const WindowState &w) { return w.bar == "uncompress install"; });
    ASSERT_TRUE(during && during->bar == "uncompress install") << describe(during);
    EXPECT_FALSE(during->button);
    EXPECT_NE(std::string::npos, during->label.find(" lastest version : 1.1\n")) << during->label;
    EXPECT_TRUE(window_picture_changes(window)) << "the bar pulses, and the window is redrawn";
    auto later = wait_for_probe(probe, [&](const WindowState &w) { return w.tick >= during->tick + 5; });
    EXPECT_GE(later ? later->tick : 0, during->tick + 5) << "the main loop runs";
    EXPECT_FALSE(fs::exists(inst / "done")) << "all this while the script ran";
    write_file(inst / "go", "");

    auto after = wait_for_probe(probe, [](const WindowState &w) { return w.bar == "installed"; });
    ASSERT_TRUE(after && after->bar == "installed") << describe(after) << host->output();
    EXPECT_TRUE(fs::exists(inst / "done"));
    EXPECT_EQ(1.0, after->fraction);
    EXPECT_FALSE(after->button);
    EXPECT_EQ(" The current version is the latest version ", after->label);
    EXPECT_TRUE(window_picture_settles(window)) << "the pulse has stopped";
    close_window(window);
    EXPECT_EQ(0, host->wait());
    // The start-up check and the press's, and no other line.
    const std::string checked = "last ver : 1.1, cur ver : 1.0\n\n";
    EXPECT_EQ(checked + checked, host->output().substr(host->output().find('\n') + 1));
}

// Closing the window does not stop the script. The window goes at once; the
// updater stays, without a window, until the script has ended, keeps the
// installed package as the next base, and ends with 0.
TEST_F(EndToEnd, ClosingWhileTheScriptRunsLetsItFinish)
{
    write_file(inst / "upgrade_install.sh", kGatedScript);
    auto host = start_host(false);
    int updater = updater_pid(*host);
    XWindowId window = press_upgrade();
    ASSERT_TRUE(wait_for_file(inst / "started")) << host->output();
    close_window(window);
    EXPECT_TRUE(wait_until([] { return !window_exists(kTitle); })) << "the close is handled while the script runs";
    EXPECT_FALSE(fs::exists(inst / "done")) << "while the script still runs";
    EXPECT_FALSE(has_ended(updater)) << "the updater waits for the script";
    write_file(inst / "go", "");
    EXPECT_EQ(0, host->wait());
    EXPECT_TRUE(fs::exists(inst / "done")) << "the script ran to its end";
    EXPECT_EQ("qmx_version\n1.1\nqmx_version_end\n", read_file(inst / "config.ini"));
    EXPECT_TRUE(fs::exists(base_folder_of(inst) / ".upgrade-base")) << "the installed package is the next base";
}

TEST_F(EndToEnd, AnEndedHostIsNotReplacedByAnotherProcess)
{
    auto host = start_host(true, true);
    int updater = updater_pid(*host);
    // The host ends once the updater runs, before the button is pressed.
    wait_for_window(kTitle);
    write_file(work / "leave_now", "");
    EXPECT_EQ(0, host->wait());
    // The updater now belongs to this test process: a kill sent to its new
    // parent would end this test.
    XWindowId window = press_upgrade();
    ASSERT_TRUE(wait_for_file(inst / "received"));
    EXPECT_TRUE(script_received(inst) == package);
    close_window(window);
    EXPECT_EQ(0, reap(updater));
}

TEST_F(EndToEnd, ClosingDuringTheDownloadEndsWithoutInstalling)
{
    slow = true;
    auto host = start_host(false);
    updater_pid(*host);
    XWindowId window = press_upgrade();
    // Part of the package has come: the bar counts it.
    auto counting = wait_for_probe(probe, [](const WindowState &w) { return w.fraction > 0; });
    ASSERT_TRUE(counting && counting->fraction > 0) << describe(counting);
    ASSERT_EQ(1, package_requests);
    close_window(window);
    EXPECT_EQ(0, host->wait());
    EXPECT_FALSE(script_ran(inst)) << "the script did not run";
    EXPECT_TRUE(fs::is_empty(work)) << "no package and no temporary file left";
}

TEST_F(EndToEnd, NothingNewerMeansThePressDownloadsNothing)
{
    set_version("1.0");
    auto host = start_host(false);
    XWindowId window = press_upgrade();
    // The press checks again: a second console line, and nothing else.
    const std::string line = "last ver : 1.0, cur ver : 1.0\n\n";
    EXPECT_TRUE(host->wait_for_output(line + line)) << host->output();
    close_window(window);
    EXPECT_EQ(0, host->wait());
    EXPECT_EQ(0, package_requests);
    EXPECT_FALSE(script_ran(inst));
    EXPECT_TRUE(fs::is_empty(work));
}

// The notes link stands under the description of a release on offer, and
// goes once the release is held back by its rollout.
TEST_F(EndToEnd, TheNotesLinkShowsOnlyWithAnOfferedRelease)
{
    set_extra(R"(, "notes": "https://example.org/notes/1.1")");
    auto host = start_host(false);
    std::optional<WindowState> shown = wait_for_probe(probe, [](const WindowState &s) {
        return s.label.find("lastest version : 1.1") != std::string::npos;
    });
    ASSERT_TRUE(shown) << describe(shown);
    EXPECT_EQ("https://example.org/notes/1.1", shown->notes);

    set_extra(R"(, "notes": "https://example.org/notes/1.1", "rollout": "0%")");
    XWindowId window = press_upgrade();
    shown = wait_for_probe(probe, [](const WindowState &s) {
        return s.label == " The current version is the latest version ";
    });
    EXPECT_TRUE(shown && shown->notes.empty()) << describe(shown);
    EXPECT_TRUE(host->wait_for_output(
        "version 1.1 is rolled out to 0% of installations; this one is not among them yet.\n"))
        << host->output();
    close_window(window);
    EXPECT_EQ(0, host->wait());
    EXPECT_EQ(0, package_requests);
}

TEST_F(EndToEnd, ErrorPageIsNotInstalled)
{
    set_status(404);
    auto host = start_host(false);
    XWindowId window = press_upgrade();
    EXPECT_TRUE(host->wait_for_output("downloadfile_from_url fail.\n")) << host->output();
    EXPECT_NE(std::string::npos, host->output().find("perform error : 22 "));
    close_window(window);
    EXPECT_EQ(0, host->wait());
    EXPECT_FALSE(script_ran(inst)) << "the script did not run";
    EXPECT_TRUE(fs::is_empty(work));
}

TEST_F(EndToEnd, ShippedScriptInstallsTheReleaseForReal)
{
    // The sample script that cmake --install put beside the program.
    fs::copy_file(SOURCE_DIR "/installer/upgrade_install.sh", inst / "upgrade_install.sh",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(SOURCE_DIR "/installer/upgrade_install_engine.sh", inst / "upgrade_install_engine.sh",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(root / "release/bin");
    write_file(root / "release/bin/host-tool", "#!/bin/sh\necho 1.1\n");
    write_file(root / "release/VERSION", "1.1\n");
    RunResult tar = run_program({"/usr/bin/tar", "-czf", (root / "tool.tgz").string(), "-C",
                                 (root / "release").string(), "bin", "VERSION"});
    ASSERT_EQ(0, tar.status);
    package = read_file(root / "tool.tgz");

    auto host = start_host(true);
    int updater = updater_pid(*host);
    XWindowId window = press_upgrade();
    EXPECT_TRUE(host->wait_for_output("installed version 1.1")) << host->output() << host->errors();
    EXPECT_EQ("#!/bin/sh\necho 1.1\n", read_file(inst / "bin/host-tool"));
    EXPECT_EQ("qmx_version\n1.1\nqmx_version_end\n", read_file(inst / "config.ini"));
    EXPECT_TRUE(read_file(work / "tool-1.1.tgz") == package);
    close_window(window);
    EXPECT_EQ(0, reap(updater));

    // Started again, the updater finds the installed version current.
    RunResult again = run_program({(inst / "upgrade").string(), server.url("/version.json")},
                                  work.string(), {}, std::chrono::seconds(3));
    EXPECT_NE(std::string::npos, again.output.find("last ver : 1.1, cur ver : 1.1\n\n")) << again.output;
}

// A package that carries its version neither in a VERSION file nor in its
// name: the sample script takes the one the document names, which the
// updater hands it in UPGRADE_VERSION. Whatever the name, the script takes
// it for the package: one named like its option --recover is installed,
// not read as a call to recover only.
class ShippedScriptNames : public EndToEnd, public testing::WithParamInterface<const char *> {};

TEST_P(ShippedScriptNames, TakeTheDocumentsVersion)
{
    fs::copy_file(SOURCE_DIR "/installer/upgrade_install.sh", inst / "upgrade_install.sh",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(SOURCE_DIR "/installer/upgrade_install_engine.sh", inst / "upgrade_install_engine.sh",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(root / "release/bin");
    write_file(root / "release/bin/host-tool", "#!/bin/sh\necho 1.1\n");
    RunResult tar = run_program({"/usr/bin/tar", "-czf", (root / "tool.tgz").string(), "-C",
                                 (root / "release").string(), "bin"});
    ASSERT_EQ(0, tar.status);
    package = read_file(root / "tool.tgz");
    set_package_name(GetParam());

    auto host = start_host(true);
    XWindowId window = press_upgrade();
    EXPECT_TRUE(host->wait_for_output("installed version 1.1")) << host->output() << host->errors();
    EXPECT_EQ("qmx_version\n1.1\nqmx_version_end\n", read_file(inst / "config.ini"));
    EXPECT_EQ("#!/bin/sh\necho 1.1\n", read_file(inst / "bin/host-tool"));
    close_window(window);
    host->wait();
}

INSTANTIATE_TEST_SUITE_P(Names, ShippedScriptNames, testing::Values("tool.tgz", "--recover", "-"),
                         [](const auto &info) {
                             const std::string name = info.param;
                             return name == "tool.tgz" ? "plain" : name == "-" ? "a_dash" : "an_option";
                         });

// Host tools installed with the programs as shipped, each publisher
// writing each release's document and chunk index into one site: the
// document of TOOL at /site/TOOL.json, its package TOOL-VERSION.tar.
class KeptBases : public EndToEnd {
protected:
    fs::path key = root / "release.key";
    std::string suffix = ".tar";  // the packages' kind: ".tar", or ".tar.gz" made by tar -z

    void SetUp() override
    {
        EndToEnd::SetUp();
        ship_sample_script(inst);
        fs::create_directories(site);
        ASSERT_EQ(0, run_program({PUBLISH_BINARY, "keygen", key.string()}).status);
    }

    static void ship_sample_script(const fs::path &dir)
    {
        fs::copy_file(SOURCE_DIR "/installer/upgrade_install.sh", dir / "upgrade_install.sh",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(SOURCE_DIR "/installer/upgrade_install_engine.sh", dir / "upgrade_install_engine.sh",
                      fs::copy_options::overwrite_existing);
    }

    // The tool's data stays the same from release to release; its version
    // and program change.
    void publish(const std::string &tool, const std::string &version, const std::string &data)
    {
        const fs::path tree = root / ("tree-" + tool + "-" + version);
        fs::create_directories(tree / "bin");
        fs::create_directories(tree / "share");
        write_file(tree / "bin/host-tool", "#!/bin/sh\necho " + version + "\n");
        write_file(tree / "VERSION", version + "\n");
        write_file(tree / "share/data", data);
        const std::string name = tool + "-" + version + suffix;
        RunResult tar = run_program({"/usr/bin/tar", "--sort=name", "--mtime=@1700000000", "--owner=0",
                                     "--group=0", "--numeric-owner", suffix == ".tar" ? "-cf" : "-czf",
                                     (site / name).string(), "-C",
                                     tree.string(), "."});
        ASSERT_EQ(0, tar.status) << tar.errors;
        RunResult release = run_program({PUBLISH_BINARY, "release", "--document-url",
                                         server.url("/site/" + tool + ".json"), (site / name).string(), version,
                                         server.url("/site/" + name), "the next release", key.string(),
                                         (site / (tool + ".json")).string()});
        ASSERT_EQ(0, release.status) << release.errors;
        ASSERT_TRUE(fs::exists(site / (name + ".index")));
    }

    // Upgrades the installation in dir to tool's newest release from the
    // working directory, and counts what the site sent meanwhile.
    void upgrade(const fs::path &dir, const std::string &tool, const std::string &version,
                 const std::string &data)
    {
        site_range_bytes = 0;
        site_whole_requests = 0;
        auto host = start_host_of(dir, "/site/" + tool + ".json", false);
        XWindowId window = press_upgrade();
        EXPECT_TRUE(host->wait_for_output("installed version " + version)) << host->output() << host->errors();
        // The base is indexed after the install (closing the window before
        // would leave that to the next upgrade): its index names the
        // package just installed.
        const fs::path folder = base_folder_of(dir);
        EXPECT_TRUE(wait_until([&] {
            struct stat st;
            return stat((work / (tool + "-" + version + suffix)).c_str(), &st) == 0 &&
                   read_file(folder / ".upgrade-base.index")
                           .find("\nbase " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " ") !=
                       std::string::npos;
        }));
        close_window(window);
        EXPECT_EQ(0, host->wait());
        said = host->output();
        EXPECT_EQ("#!/bin/sh\necho " + version + "\n", read_file(dir / "bin/host-tool"));
        EXPECT_TRUE(read_file(dir / "share/data") == data);
    }

    // A second host tool in root/NAME, at 1.0.
    fs::path second_tool(const std::string &name)
    {
        const fs::path dir = root / name;
        EXPECT_TRUE(install_host_tool(dir));
        ship_sample_script(dir);
        return dir;
    }

    // The differential download moved only the chunks around the changed
    // files of the package at site/name.
    void expect_differential(const std::string &name)
    {
        const auto size = static_cast<long long>(fs::file_size(site / name));
        EXPECT_EQ(std::string::npos, said.find("not possible")) << said;
        EXPECT_EQ(0, site_whole_requests.load()) << said;
        EXPECT_GT(site_range_bytes.load(), 0);
        EXPECT_LT(site_range_bytes.load(), size / 8) << said;
    }

    std::string said;
};

// Two upgrades in a row: the first release is fetched whole and kept as
// the base, in the installation's folder of the user's cache, and the
// second moves only what changed in it.
TEST_F(KeptBases, TheNextUpgradeMovesOnlyWhatChanged)
{
    const std::string data = make_package(4 << 20, 11);
    publish("tool", "1.1", data);
    upgrade(inst, "tool", "1.1", data);
    EXPECT_EQ(1, site_whole_requests.load()) << "no base yet: the whole package";
    EXPECT_EQ(std::string::npos, said.find("not possible")) << said;

    publish("tool", "1.2", data);
    upgrade(inst, "tool", "1.2", data);
    expect_differential("tool-1.2.tar");
    const fs::path folder = base_folder_of(inst);
    EXPECT_EQ(fs::status(folder / ".upgrade-base").type(), fs::file_type::regular);
    EXPECT_TRUE(fs::equivalent(folder / ".upgrade-base", work / "tool-1.2.tar")) << "the new base";
    EXPECT_TRUE(fs::exists(folder / ".upgrade-base.index"));
    // Each upgrade would otherwise leave a whole package behind; the
    // updater's own files are not the working directory's.
    EXPECT_EQ(Names{"tool-1.2.tar"}, files_in(work));
    for (const fs::path &dir : {folder.parent_path(), folder})
        EXPECT_EQ(fs::perms::owner_all, fs::status(dir).permissions() & fs::perms::all) << dir;
}

// A gzip package as tar -z makes it: the second upgrade fetches what changed
// in its content and makes the package again, as the updater runs.
TEST_F(KeptBases, AGzipPackageIsMadeAgainFromWhatChangedInItsContent)
{
    suffix = ".tar.gz";
    change_settings([&] { slow_site_suffix = ".content.index"; });  // on loopback the whole would come sooner
    const std::string data = make_package(4 << 20, 11);
    publish("tool", "1.1", data);
    ASSERT_TRUE(fs::exists(site / "tool-1.1.tar.gz.content"));
    upgrade(inst, "tool", "1.1", data);
    publish("tool", "1.2", data);
    upgrade(inst, "tool", "1.2", data);
    EXPECT_EQ(std::string::npos, said.find("could not be rebuilt")) << said;
    EXPECT_EQ(std::string::npos, said.find("not possible")) << said;
    EXPECT_GT(site_range_bytes.load(), 0) << said;
    EXPECT_LT(site_range_bytes.load(), static_cast<long long>(fs::file_size(site / "tool-1.2.tar.gz")) / 8) << said;
    EXPECT_EQ(Names{"tool-1.2.tar.gz"}, files_in(work)) << "the rebuild's own files are gone";
}

// Two host tools run from one working directory keep a base each: the
// other's upgrade between two of the first's takes nothing from it.
TEST_F(KeptBases, TwoHostToolsInOneWorkingDirectoryKeepTheirOwnBases)
{
    const fs::path other = second_tool("other tool");
    const std::string data = make_package(4 << 20, 11), other_data = make_package(4 << 20, 12);
    publish("tool", "1.1", data);
    publish("other", "1.1", other_data);
    upgrade(inst, "tool", "1.1", data);
    upgrade(other, "other", "1.1", other_data);
    EXPECT_EQ(1, site_whole_requests.load()) << "its first upgrade, with no base of its own";

    publish("tool", "1.2", data);
    upgrade(inst, "tool", "1.2", data);
    expect_differential("tool-1.2.tar");
    publish("other", "1.2", other_data);
    upgrade(other, "other", "1.2", other_data);
    expect_differential("other-1.2.tar");
    EXPECT_NE(base_folder_of(inst), base_folder_of(other));
    EXPECT_TRUE(fs::equivalent(base_folder_of(inst) / ".upgrade-base", work / "tool-1.2.tar"));
    EXPECT_TRUE(fs::equivalent(base_folder_of(other) / ".upgrade-base", work / "other-1.2.tar"));
    EXPECT_EQ((Names{"tool-1.2.tar", "other-1.2.tar"}), files_in(work));
}

// A base an earlier updater kept in the working directory, shared by two
// host tools: the tool it is not of leaves it, and the tool it is of takes
// it over into its folder at its next upgrade, which is differential.
TEST_F(KeptBases, AnOldBaseInTheWorkingDirectoryGoesToItsOwnInstallation)
{
    const fs::path other = second_tool("other tool");
    const std::string data = make_package(4 << 20, 11), other_data = make_package(4 << 20, 12);
    publish("tool", "1.1", data);
    publish("other", "1.1", other_data);
    // As the earlier updater left the other tool's upgrade to 1.1.
    RunResult installed = run_program({"/bin/sh", (other / "upgrade_install.sh").string(),
                                       (site / "other-1.1.tar").string(), other.string()},
                                      root.str(), {"UPGRADE_RESTART_COMMAND="});
    ASSERT_EQ(0, installed.status) << installed.errors;
    fs::copy_file(site / "other-1.1.tar", work / "other-1.1.tar");
    const std::string package = (work / "other-1.1.tar").string();
    keep_bases_in("");
    ASSERT_TRUE(keep_base(package.c_str()));
    ASSERT_TRUE(keep_base_index(package.c_str(), nullptr, [] { return true; }));
    const Names old = {"other-1.1.tar", ".upgrade-base", ".upgrade-base.index"};

    upgrade(inst, "tool", "1.1", data);
    EXPECT_EQ(1, site_whole_requests.load()) << said;
    EXPECT_EQ(std::string::npos, said.find("not possible")) << "another's base is no try: " << said;
    Names with_tool = old;
    with_tool.insert("tool-1.1.tar");
    EXPECT_EQ(with_tool, files_in(work)) << "the other tool's base stays for it";

    publish("other", "1.2", other_data);
    upgrade(other, "other", "1.2", other_data);
    expect_differential("other-1.2.tar");
    EXPECT_EQ((Names{"tool-1.1.tar", "other-1.2.tar"}), files_in(work))
        << "taken over, and the package it was gone with it";
    EXPECT_TRUE(fs::equivalent(base_folder_of(other) / ".upgrade-base", work / "other-1.2.tar"));
}

}  // namespace
