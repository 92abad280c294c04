// How the installed updater ends the host tool in "gui" mode: asked first,
// made to only when it stays; and which process it ends when the host tool
// that started it has gone and a subreaper adopted it, as a desktop's
// service manager adopts the orphans of the apps it started.
#include "host_tool.h"
#include "http_server.h"
#include "process.h"
#include "recording_script.h"
#include "temp_dir.h"
#include "window_probe.h"
#include "x11.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char **environ;

namespace {

const char kTitle[] = "Ombrel qmx upgrade";

// The host tool: started as `sh host.sh UPDATER URL`, it starts the updater
// in gui mode with its output in updater.out and its pid in updater.pid.
// "early": the host ends at once, and the updater's main runs only once the
// host is gone. "late": the host ends when the file leave_now appears.
const char kHostScript[] = R"(export G_DEBUG=fatal-criticals
host=$$
if [ "$MODE" = early ]; then
    (
        while kill -0 "$host" 2>/dev/null; do sleep 0.02; done
        exec "$1" "$2" gui
    ) > updater.out 2>&1 &
    echo $! > updater.pid
    exit 0
fi
"$1" "$2" gui > updater.out 2>&1 &
echo $! > updater.pid
while [ ! -e leave_now ]; do sleep 0.05; done
)";

struct HostCase {
    const char *name;
    const char *mode;   // MODE for the host script
    bool new_session;   // the host runs in a session other than the subreaper's
};

void PrintTo(const HostCase &c, std::ostream *os)
{
    *os << c.name;
}

const HostCase kCases[] = {
    // The desktop's case: the adopter lives in another session.
    {"host_gone_before_start", "early", true},
    // The host ended after start-up; the adopter even shares the session.
    {"host_gone_before_press", "late", false},
};

// The parent of pid as /proc shows it, or 0.
int parent_of(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    return ppid;
}

class HostProcess : public testing::TestWithParam<HostCase> {
protected:
    ScopedTempDir root{"host process"};
    fs::path inst = root / "inst";
    fs::path work = root / "work";
    TestServer server;
    pid_t subreaper = -1;
    int updater = 0;

    void SetUp() override
    {
        ASSERT_TRUE(install_host_tool(inst));
        fs::create_directories(work);
        write_file(root / "host.sh", kHostScript);
        server.http().Get("/version.json", [this](const test_http::Request &, test_http::Response &res) {
            res.set_content(R"({"lastest-version": "1.1", "url": ")" +
                                server.url("/pkg/tool-1.1.tgz") + R"(", "descriptor": "host"})",
                            "application/json");
        });
        server.http().Get("/pkg/tool-1.1.tgz", [](const test_http::Request &, test_http::Response &res) {
            res.set_content(std::string(64 << 10, 'p'), "application/gzip");
        });
        server.start();
    }

    void TearDown() override
    {
        if (updater > 0 && kill(updater, 0) == 0)
            kill(updater, SIGKILL);
        if (subreaper > 0) {
            kill(subreaper, SIGKILL);
            waitpid(subreaper, nullptr, 0);
        }
    }

    // Forks the subreaper: it starts the host script and reaps its children
    // until none is left, then exits with the adopted updater's status. A
    // SIGKILL from the updater shows as the subreaper's own end by SIGKILL.
    void start_subreaper(const HostCase &c)
    {
        std::string updater_path = (inst / "upgrade").string(), script = (root / "host.sh").string();
        std::string url = server.url("/version.json"), mode = std::string("MODE=") + c.mode;
        std::string dir = work.string();
        std::vector<char *> envp;
        for (char **e = environ; *e; ++e)
            envp.push_back(*e);
        envp.push_back(mode.data());
        envp.push_back(nullptr);
        char sh[] = "/bin/sh";
        char *argv[] = {sh, script.data(), updater_path.data(), url.data(), nullptr};
        bool new_session = c.new_session;

        // Only async-signal-safe calls from here in the child: this process
        // runs threads.
        subreaper = fork();
        ASSERT_GE(subreaper, 0);
        if (subreaper == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            pid_t host = fork();
            if (host == 0) {
                if ((new_session && setsid() < 0) || chdir(dir.c_str()) != 0)
                    _exit(126);
                execve(sh, argv, envp.data());
                _exit(127);
            }
            int status, last = 0;
            for (;;) {
                pid_t ended = wait(&status);
                if (ended < 0 && errno == EINTR)
                    continue;
                if (ended < 0)
                    break;
                if (ended != host)
                    last = status;
            }
            _exit(WIFEXITED(last) ? WEXITSTATUS(last) : 100);
        }
    }

    // How the subreaper ended: its exit status, or -signal.
    std::optional<int> subreaper_end()
    {
        int status = 0;
        if (!wait_until([&] { return waitpid(subreaper, &status, WNOHANG) == subreaper; }))
            return std::nullopt;
        subreaper = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
};

TEST_P(HostProcess, AnAdoptingProcessIsNeverEnded)
{
    const HostCase &c = GetParam();
    start_subreaper(c);
    ASSERT_TRUE(wait_until([&] { return !read_file(work / "updater.pid").empty(); }));
    updater = std::stoi(read_file(work / "updater.pid"));
    ASSERT_NE(0u, wait_for_window(kTitle)) << read_file(work / "updater.out");
    if (std::string(c.mode) == "late")
        write_file(work / "leave_now", "");
    ASSERT_TRUE(wait_until([&] { return parent_of(updater) == subreaper; }))
        << "the subreaper adopted the updater";

    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window);
    // The host tool has already gone: nothing is left to end, and the
    // install goes on.
    EXPECT_TRUE(wait_until([&] { return script_done(inst); }))
        << read_file(work / "updater.out");
    const std::string line = "host tool not ended: parent process " + std::to_string(subreaper) +
                             " is not known to have started upgrade.\n";
    EXPECT_TRUE(wait_until([&] {
        return read_file(work / "updater.out").find(line) != std::string::npos;
    })) << read_file(work / "updater.out");
    close_window(window);
    pid_t reaper = subreaper;
    EXPECT_EQ(0, subreaper_end()) << "the subreaper " << reaper
                                  << " outlived the updater, which ended with 0";
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostProcess, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the host tool asked to end ----

// The host tool: `sh ending.sh UPDATER URL` runs the case's TRAP, starts the
// updater in gui mode with its output in updater.out and waits for it. Its
// pid reaches the install script through the environment.
const char kEndingHost[] = R"(export G_DEBUG=fatal-criticals HOST_PID=$$
eval "$TRAP"
"$1" "$2" gui > updater.out 2>&1 &
echo $! > updater.pid
wait
)";

// Records what the script found when it started: the host's work saved,
// the host still running (a zombie has ended).
const char kWitnessScript[] = R"(#!/bin/sh
here=$(dirname "$0")
[ -e "$PWD/saved" ] && : > "$here/saw-saved"
state=$(sed 's/.*) //' "/proc/$HOST_PID/stat" 2>/dev/null | cut -c1)
[ -n "$state" ] && [ "$state" != Z ] && : > "$here/host-alive"
: > "$here/done"
)";

struct EndingCase {
    const char *name;
    const char *trap;  // what the host does on SIGTERM
    int host_end;      // its exit status, or -signal
    bool saved;        // its work was saved before the script ran
    bool killed;       // the updater had to send SIGKILL, and said so
};

void PrintTo(const EndingCase &c, std::ostream *os) { *os << c.name; }

const EndingCase kEndings[] = {
    {"saves_its_work_on_sigterm", "trap 'echo work > saved; exit 0' TERM", 0, true, false},
    {"ends_on_sigterm", "", -SIGTERM, false, false},
    {"ignores_sigterm", "trap '' TERM", -SIGKILL, false, true},
};

// An installation with the witness script, and a server offering 1.1.
class ReleasedHost : public testing::Test {
protected:
    ScopedTempDir root{"host ending"};
    fs::path inst = root / "inst";
    fs::path work = root / "work";
    TestServer server;

    void SetUp() override
    {
        // The updater, orphaned when its host ends, comes to us.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ASSERT_TRUE(install_host_tool(inst));
        write_file(inst / "upgrade_install.sh", kWitnessScript);
        fs::create_directories(work);
        write_file(root / "ending.sh", kEndingHost);
        server.http().Get("/version.json", [this](const test_http::Request &, test_http::Response &res) {
            res.set_content(R"({"lastest-version": "1.1", "url": ")" +
                                server.url("/pkg/tool-1.1.tgz") + R"(", "descriptor": "host"})",
                            "application/json");
        });
        server.http().Get("/pkg/tool-1.1.tgz", [](const test_http::Request &, test_http::Response &res) {
            res.set_content(package(), "application/gzip");
        });
        server.start();
    }

    static std::string package() { return std::string(64 << 10, 'p'); }
    std::string said() const { return read_file(work / "updater.out"); }
};

class HostEnding : public ReleasedHost, public testing::WithParamInterface<EndingCase> {};

TEST_P(HostEnding, IsAskedFirstAndMadeToOnlyWhenItStays)
{
    const EndingCase &c = GetParam();
    const fs::path probe = root / "window state";
    std::vector<std::string> env = probe_environment(probe);
    env.push_back(std::string("TRAP=") + c.trap);
    Child host({"/bin/sh", (root / "ending.sh").string(), (inst / "upgrade").string(),
                server.url("/version.json")},
               work.string(), env);
    ASSERT_TRUE(wait_until([&] { return !read_file(work / "updater.pid").empty(); }));
    const int updater = std::stoi(read_file(work / "updater.pid"));
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window) << said();
    if (c.killed) {
        // While the host is given its time, the window still answers: it
        // closes before the host is made to end, and the install goes ahead
        // all the same once the host is gone, since it was already asked to.
        // The bar says the install comes once the host has been asked.
        auto asked = wait_for_probe(probe, [](const WindowState &w) { return w.bar == "uncompress install"; });
        ASSERT_TRUE(asked && asked->bar == "uncompress install") << describe(asked) << said();
        EXPECT_FALSE(asked->resting) << "the action waits for the host";
        close_window(window);
        EXPECT_TRUE(wait_until([&] { return !window_exists(kTitle); })) << said();
        EXPECT_EQ(std::string::npos, said().find("killed.")) << "the window answered while the host had its time";
        EXPECT_FALSE(host.wait(10ms)) << "the host is still given its time";
        EXPECT_FALSE(script_done(inst));
    }
    EXPECT_TRUE(wait_until([&] { return script_done(inst); }, 20s)) << said();
    EXPECT_EQ(c.host_end, host.wait());
    EXPECT_EQ(c.saved, fs::exists(inst / "saw-saved")) << "the host's work was saved before the install";
    EXPECT_FALSE(fs::exists(inst / "host-alive")) << "the script started once the host had gone";
    const std::string kill_line = "host tool did not end within 5 s of SIGTERM: killed.\n";
    EXPECT_EQ(c.killed, said().find(kill_line) != std::string::npos) << said();
    if (!c.killed)
        close_window(window);
    int status = 0;
    EXPECT_TRUE(wait_until([&] { return waitpid(updater, &status, WNOHANG) == updater; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said();
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostEnding, testing::ValuesIn(kEndings),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the host tool's programs, not the updater's parent ----

// A program of the installation that runs while the updater, started
// detached in gui mode, installs: a host tool that started it through
// setsid, or another program of the host's. It is found by the program it
// runs, asked to end, and an install never runs beside it.
struct RunningCase {
    const char *name;
    const char *trap;   // what the program does on SIGTERM
    bool beside;        // it lies in a folder beside the installation ("inst-beside")
    bool other_user;    // it runs as another user
    bool replaced;      // its file is removed once it runs, as an upgrade replaces it
    bool asked;         // the updater asks it to end
    bool installed;     // and the install goes ahead
};

void PrintTo(const RunningCase &c, std::ostream *os) { *os << c.name; }

const RunningCase kRunning[] = {
    {"ends_on_sigterm", "", false, false, false, true, true},
    {"its_file_replaced_since", "", false, false, true, true, true},
    {"ignores_sigterm", "trap '' TERM", false, false, false, true, false},
    // Only the user's own programs, and only from the installation itself.
    {"beside_the_installation", "", true, false, false, false, true},
    {"another_users", "", false, true, false, false, true},
};

class StillRunning : public ReleasedHost, public testing::WithParamInterface<RunningCase> {
protected:
    fs::path probe = root / "window state";

    // The program: a copy of the shell, looping until it is ended.
    std::unique_ptr<Child> start_program(const RunningCase &c)
    {
        const fs::path dir = c.beside ? root / "inst-beside" : inst / "bin";
        fs::create_directories(dir);
        const fs::path program = dir / "host-tool";
        fs::copy_file("/bin/sh", program);
        fs::permissions(program, static_cast<fs::perms>(0755));
        std::vector<std::string> argv = {program.string(), "-c",
                                         std::string(c.trap) + "\nwhile :; do sleep 0.05; done"};
        if (c.other_user) {
            fs::permissions(root.path(), static_cast<fs::perms>(0755));
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        auto running = std::make_unique<Child>(argv, "/");
        // Running the copy, not still setpriv or the exec under way.
        EXPECT_TRUE(wait_until([&] {
            std::error_code ignored;
            return fs::read_symlink("/proc/" + std::to_string(running->pid()) + "/exe", ignored) == program;
        }));
        if (c.replaced)
            fs::remove(program);
        return running;
    }

    // Starts the updater in gui mode in a session of its own, not the
    // child of anything that could be ended; its pid.
    int start_detached(int host)
    {
        std::vector<std::string> env = probe_environment(probe);
        env.push_back("HOST_PID=" + std::to_string(host));
        env.push_back("G_DEBUG=fatal-criticals");
        RunResult r = run_program({"/usr/bin/setsid", "-f", "/bin/sh", "-c",
                                   "echo $$ > updater.pid; exec \"$0\" \"$1\" gui > updater.out 2>&1 < /dev/null",
                                   (inst / "upgrade").string(), server.url("/version.json")},
                                  work.string(), env);
        EXPECT_EQ(0, r.status) << r.errors;
        EXPECT_TRUE(wait_until([&] { return !read_file(work / "updater.pid").empty(); }));
        return std::atoi(read_file(work / "updater.pid").c_str());
    }
};

TEST_P(StillRunning, NoInstallRunsBesideIt)
{
    const RunningCase &c = GetParam();
    if (c.other_user && geteuid() != 0)
        GTEST_SKIP() << "only root can start a program as another user";
    auto host = start_program(c);
    const int updater = start_detached(host->pid());
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window) << said();
    const std::string asked = "asked process " + std::to_string(host->pid()) + " (";
    if (c.installed) {
        EXPECT_TRUE(wait_until([&] { return script_done(inst); }, 20s)) << said();
        EXPECT_EQ(c.asked, said().find(asked) != std::string::npos) << said();
        EXPECT_EQ(!c.asked, fs::exists(inst / "host-alive")) << "the script started once it had gone";
        if (c.asked) {
            EXPECT_EQ(-SIGTERM, host->wait());
        } else {
            EXPECT_FALSE(host->wait(10ms)) << "it was left alone";
        }
    } else {
        const std::string line = "the host tool is still running: not installed.\n";
        EXPECT_TRUE(wait_until([&] { return said().find(line) != std::string::npos; }, 20s)) << said();
        EXPECT_NE(std::string::npos, said().find(asked)) << said();
        EXPECT_NE(std::string::npos, said().find(") did not end within 5 s of SIGTERM.\n" + line)) << said();
        auto shown = wait_for_probe(probe, [](const WindowState &w) { return w.bar == "host tool still running"; });
        EXPECT_TRUE(shown && shown->button) << describe(shown);
        EXPECT_FALSE(host->wait(10ms)) << "it still runs, and nothing was installed beside it";
        EXPECT_FALSE(script_ran(inst));
        EXPECT_TRUE(read_file(work / "tool-1.1.tgz") == package()) << "the package is kept";
    }
    close_window(window);
    int status = 0;
    EXPECT_TRUE(wait_until([&] { return waitpid(updater, &status, WNOHANG) == updater; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said();
}

INSTANTIATE_TEST_SUITE_P(Programs, StillRunning, testing::ValuesIn(kRunning),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
