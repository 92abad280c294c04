// The real program, started as a host tool would start it.
#include "host_tool.h"
#include "http_server.h"
#include "loopback.h"
#include "platform/trust.h"
#include "process.h"
#include "temp_dir.h"
#include "window_probe.h"
#include "x11.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kTitle[] = "Ombrel qmx upgrade";
// A version document URL on a port that refuses every connection, held for
// the whole program: the version check fails at once.
const std::string &unreachable_url()
{
    static const ClosedPort nobody;
    static const std::string url = nobody.url("/version.json");
    return url;
}

// Lays out an installation directory: the program and its window's module
// and, on request, its icon and a config.ini.
void install_into(const fs::path &dir, bool icon, bool config)
{
    fs::create_directories(dir);
    fs::copy_file(UPGRADE_BINARY, dir / "upgrade", fs::copy_options::overwrite_existing);
    fs::copy_file(WINDOW_MODULE, dir / "upgrade-window.so", fs::copy_options::overwrite_existing);
    if (icon) {
        fs::create_directories(dir / "icon");
        fs::copy_file(SOURCE_DIR "/icon/ombrel_qmx48.ico", dir / "icon/ombrel_qmx48.ico");
    }
    if (config)
        write_file(dir / "config.ini", "qmx_version\n5.7.3\nqmx_version_end\n");
}

// Starts the program, waits for its window, closes it as a window manager
// would, and returns everything the program printed; expects status 0.
std::string run_until_closed(const std::string &program, const std::string &cwd,
                             const std::string &url = unreachable_url())
{
    Child child({program, url}, cwd);
    XWindowId window = wait_for_window(kTitle);
    EXPECT_NE(0u, window) << child.output() << child.errors();
    if (!window)
        return child.output();
    close_window(window);
    EXPECT_EQ(0, child.wait()) << child.errors();
    return child.output();
}

bool said(const std::string &output, const std::string &line)
{
    return output.find(line + "\n") != std::string::npos;
}

TEST(Startup, FindsItsFilesBesideItselfFromAnotherDirectory)
{
    ScopedTempDir root("upgrade startup");
    install_into(root / "inst dir", true, true);
    fs::create_directories(root / "work");
    std::string out = run_until_closed((root / "inst dir/upgrade").string(), (root / "work").string());
    EXPECT_FALSE(said(out, "fopen config file fail.")) << out;
    EXPECT_FALSE(said(out, "get icon fail.")) << out;
}

TEST(Startup, RelativeProgramPathIsTakenFromTheWorkingDirectory)
{
    ScopedTempDir root;
    install_into(root / "inst", true, true);
    fs::create_directories(root / "work");
    std::string out = run_until_closed("../inst/upgrade", (root / "work").string());
    EXPECT_FALSE(said(out, "fopen config file fail.")) << out;
    EXPECT_FALSE(said(out, "get icon fail.")) << out;
}

TEST(Startup, MissingConfigAndIconAreReportedAndTheWindowOpens)
{
    ScopedTempDir root;
    install_into(root.path(), false, false);
    std::string out = run_until_closed((root / "upgrade").string(), root.str());
    EXPECT_TRUE(said(out, "fopen config file fail.")) << out;
    EXPECT_TRUE(said(out, "get icon fail.")) << out;
}

// Nobody writes to a FIFO planted as the icon: opening it to read would wait
// for ever, before the window is shown.
TEST(Startup, IconThatIsAFifoDoesNotHoldUpTheWindow)
{
    ScopedTempDir root;
    install_into(root.path(), false, true);
    fs::create_directories(root / "icon");
    ASSERT_EQ(0, mkfifo((root / "icon/ombrel_qmx48.ico").c_str(), 0644));
    std::string out = run_until_closed((root / "upgrade").string(), root.str());
    EXPECT_TRUE(said(out, "get icon fail.")) << out;
}

TEST(Startup, ThroughASymbolicLinkLooksBesideTheLink)
{
    ScopedTempDir root;
    install_into(root / "real", false, false);
    fs::create_directories(root / "linked/icon");
    fs::create_symlink(root / "real/upgrade", root / "linked/upgrade");
    write_file(root / "linked/config.ini", "qmx_version\n5.7.3\nqmx_version_end\n");
    fs::copy_file(SOURCE_DIR "/icon/ombrel_qmx48.ico", root / "linked/icon/ombrel_qmx48.ico");

    std::string out = run_until_closed((root / "linked/upgrade").string(), root.str());
    EXPECT_FALSE(said(out, "fopen config file fail.")) << out;
    EXPECT_FALSE(said(out, "get icon fail.")) << out;
}

// The install script's journal, left by an installation that was cut off:
// one line says so and how it is settled, whatever the journal holds (it
// is never opened: a FIFO there does not hold the updater up).
TEST(Startup, SaysWhenAnInstallationWasCutOff)
{
    ScopedTempDir root("upgrade startup");
    const fs::path inst = root / "inst dir";
    install_into(inst, true, true);
    const std::string line = "an earlier installation was cut off; the next upgrade, or "
                             "sh upgrade_install.sh --recover " + inst.string() +
                             ", finishes or undoes it.";
    EXPECT_FALSE(said(run_until_closed((inst / "upgrade").string(), root.str()), line));
    ASSERT_EQ(0, mkfifo((inst / ".upgrade-journal").c_str(), 0600));
    std::string out = run_until_closed((inst / "upgrade").string(), root.str());
    EXPECT_TRUE(said(out, line)) << out;
}

TEST(Startup, ChecksTheServerBeforeTheWindowWaitsForTheUser)
{
    TestServer server;
    server.http().Get("/v.json", [](const test_http::Request &, test_http::Response &res) {
        res.set_content(R"({"lastest-version": "5.8.0", "url": "http://127.0.0.1/p.tgz",
                            "descriptor": "d"})", "application/json");
    });
    server.start();
    ScopedTempDir root;
    install_into(root.path(), true, true);
    std::string out = run_until_closed((root / "upgrade").string(), root.str(), server.url("/v.json"));
    EXPECT_EQ("last ver : 5.8.0, cur ver : 5.7.3\n\n", out);
}

TEST(Startup, UnreachableServerIsReportedAndTheWindowStays)
{
    ScopedTempDir root;
    install_into(root.path(), true, true);
    std::string out = run_until_closed((root / "upgrade").string(), root.str());
    EXPECT_EQ("get version json perform error : 7 Couldn't connect to server\n"
              "version json is NULL\n", out);
}

// When no usable document was read at start-up the label keeps its first
// text, and the bar says why in a few words.
struct StartCase {
    const char *name;
    int status;        // the server's answer to /v.json; 0 for no server at all
    std::string body;
    std::string bar;
    std::string label;
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

const char kFirstLabel[] = "check version\nCheck whether the network connection is normal\n";
const std::string kDocument = R"({"lastest-version": "5.7.3", "url": "http://127.0.0.1/p.tgz", "descriptor": "d")";

// A document that came but cannot be used says so, and why.
std::string unusable(const std::string &reason)
{
    return " The version document could not be used: " + reason + " ";
}

const StartCase kStartCases[] = {
    {"no_server", 0, "", "no connection", kFirstLabel},
    {"not_found", 404, "<html>Not Found</html>", "server answered 404", kFirstLabel},
    {"web_page", 200, "<html>Sign in to the network</html>", "not a version document",
     unusable("not a version document")},
    {"expired", 200, kDocument + R"(, "expires": "2001-01-01T00:00:00Z"})", "version document expired",
     unusable("version document expired")},
    {"for_another_url", 200, kDocument + R"(, "document": "http://127.0.0.1:1/beta.json"})",
     "document for another URL", unusable("document for another URL")},
    {"usable", 200, kDocument + "}", "ready", " The current version is the latest version "},
};

class StartReason : public testing::TestWithParam<StartCase> {};

TEST_P(StartReason, ShowsOnTheBar)
{
    const StartCase &c = GetParam();
    TestServer server;
    server.http().Get("/v.json", [&c](const test_http::Request &, test_http::Response &res) {
        res.status = c.status;
        res.set_content(c.body, "text/html");
    });
    server.start();
    ScopedTempDir root;
    install_into(root.path(), true, true);
    const fs::path probe = root / "window state";
    Child child({(root / "upgrade").string(), c.status ? server.url("/v.json") : unreachable_url()},
                root.str(), probe_environment(probe));
    XWindowId window = wait_for_window(kTitle);
    ASSERT_NE(0u, window) << child.output() << child.errors();
    // Once the probe has ticked twice the check has ended: it runs before the
    // main loop does.
    auto shown = wait_for_probe(probe, [](const WindowState &w) { return w.tick >= 2; });
    EXPECT_EQ(c.bar, shown ? shown->bar : "") << describe(shown) << child.output();
    EXPECT_EQ(c.label, shown ? shown->label : "") << describe(shown);
    EXPECT_TRUE(shown && shown->button);
    close_window(window);
    EXPECT_EQ(0, child.wait());
}

INSTANTIATE_TEST_SUITE_P(Answers, StartReason, testing::ValuesIn(kStartCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A directory of exactly `length` characters below root.
fs::path directory_of_length(const fs::path &root, size_t length)
{
    fs::path dir = root;
    while (dir.string().size() + 1 < length) {
        size_t room = length - dir.string().size() - 1;
        dir /= std::string(std::min<size_t>(room, 200), 'd');
    }
    fs::create_directories(dir);
    return dir;
}

TEST(Startup, IconPathCutAt1023CharactersIsNotFound)
{
    ScopedTempDir root;
    fs::path dir = directory_of_length(root.path(), 1004);
    ASSERT_EQ(1004u, dir.string().size());
    install_into(dir, true, true);
    std::string out = run_until_closed((dir / "upgrade").string(), root.str());
    EXPECT_TRUE(said(out, "get icon fail.")) << out;
    EXPECT_FALSE(said(out, "fopen config file fail.")) << "config_path fits whole: " << out;
}

// Names 9.9.1, newer than any installation here, and serves its package.
void serve_release_9_9_1(TestServer &server)
{
    server.http().Get("/version.json", [&server](const test_http::Request &, test_http::Response &res) {
        res.set_content(R"({"lastest-version": "9.9.1", "url": ")" + server.url("/tool-9.9.1.tgz") +
                            R"(", "descriptor": "d"})", "application/json");
    });
    server.http().Get("/tool-9.9.1.tgz", [](const test_http::Request &, test_http::Response &res) {
        res.set_content("package", "application/gzip");
    });
    server.start();
}

// Between 1005 and 1020 bytes of directory the program's own path fits,
// but "DIR/config.ini" or "DIR/upgrade_install.sh" would be cut to another
// name: a file planted under that name is neither read nor run.
TEST(Startup, CutConfigAndScriptPathsAreNotFound)
{
    ScopedTempDir root;
    fs::path dir = directory_of_length(root.path(), 1013);
    install_into(dir, true, true);
    const std::string cut_config = (dir.string() + "/config.ini").substr(0, 1023);
    const std::string cut_script = (dir.string() + "/upgrade_install.sh").substr(0, 1023);
    ASSERT_EQ(dir.string() + "/config.in", cut_config);
    write_file(cut_config, "qmx_version\n9.9\nqmx_version_end\n");
    write_file(cut_script, "touch \"$(dirname \"$0\")/planted-script-ran\"\n");
    fs::create_directories(root / "work");

    TestServer server;
    serve_release_9_9_1(server);
    const fs::path probe = root / "window state";
    Child child({(dir / "upgrade").string(), server.url("/version.json")}, (root / "work").string(),
                probe_environment(probe));
    EXPECT_TRUE(child.wait_for_output("last ver : 9.9.1, cur ver : \n")) << child.output();
    EXPECT_TRUE(said(child.output(), "fopen config file fail.")) << child.output();
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window);
    // No script under the whole name: the press ends there, and nothing is
    // downloaded for it.
    auto shown = wait_for_probe(probe, [](const WindowState &w) { return w.bar == "have no find upgrade file."; });
    EXPECT_EQ("have no find upgrade file.", shown ? shown->bar : "") << describe(shown) << child.output();
    EXPECT_FALSE(fs::exists(dir / "planted-script-ran"));
    close_window(window);
    EXPECT_EQ(0, child.wait());
    EXPECT_FALSE(fs::exists(root / "work/tool-9.9.1.tgz"));
}

// What lies at upgrade_install.sh when "upgrade" is pressed. The script runs
// with the user's rights, so whoever else can change it must not get it run;
// and a FIFO would hold the updater for ever in open().
enum class Planted {
    own_script,
    link_to_root_script,  // as a host tool links to a packaged script
    fifo,
    directory,
    group_writable,               // in a group the user shares with others
    group_writable_private_group, // umask 002 in the user's own group
    others_writable,
    another_users_in_sticky_dir,  // the script missing from a 1777 installation
    own_script_in_dir_others_may_change,  // in a 0775 installation: the group may swap it
    own_script_in_private_group_dir,      // mkdir and cp under umask 002
    link_into_shared_group_dir,  // the group could swap the script behind the link
    under_another_users_dir,     // its owner could rename the installation away
};

// A group that is nobody's private group: not the user's primary group.
constexpr gid_t kSharedGroup = 65534;

struct ScriptCase {
    const char *name;
    Planted planted;
    bool runs;
    const char *at_fault;  // what a refusal names, under the test's directory; nullptr for no refusal
    const char *bar;       // what the window says in the end
};

void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.name; }

const char kScript[] = "inst/upgrade_install.sh";
const char kInstallation[] = "inst";
const char kLinkedDirectory[] = "lib";
const char kTestDirectory[] = "";

// The line that refuses a script, naming the file or directory at fault.
std::string others_can_change(const fs::path &at_fault)
{
    return "upgrade_install.sh can be changed by other users: not run (" + at_fault.string() +
           " can be changed by other users).\n";
}
// What the bar then says.
const char kInstalled[] = "installed";
const char kNotAFile[] = "install script may not run: not a regular file";
const char kMayNotRun[] = "install script may not run: other users can change it";
const char kMarkingScript[] = "#!/bin/sh\n: > \"$2/script-ran\"\n";
constexpr uid_t kAnotherUser = 1234;

// Puts the case's file at inst/upgrade_install.sh, with elsewhere for a
// script that is linked to; false when only root could (give a file away).
bool plant_script(Planted planted, const fs::path &inst, const fs::path &elsewhere)
{
    const fs::path script = inst / "upgrade_install.sh";
    auto write_script = [](const fs::path &path, fs::perms mode) {
        write_file(path, kMarkingScript);
        fs::permissions(path, mode);
    };
    const fs::perms rwxr_xr_x = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
    switch (planted) {
    case Planted::own_script:
        write_script(script, rwxr_xr_x);
        return true;
    case Planted::link_to_root_script:
        fs::create_directories(elsewhere);
        write_script(elsewhere / "upgrade_install.sh", rwxr_xr_x);
        fs::create_symlink(elsewhere / "upgrade_install.sh", script);
        return chown((elsewhere / "upgrade_install.sh").c_str(), 0, 0) == 0;
    case Planted::fifo:
        return mkfifo(script.c_str(), 0755) == 0;
    case Planted::directory:
        return fs::create_directory(script);
    case Planted::group_writable:
        write_script(script, rwxr_xr_x | fs::perms::group_write);
        return chown(script.c_str(), -1, kSharedGroup) == 0;
    case Planted::group_writable_private_group:
        write_script(script, rwxr_xr_x | fs::perms::group_write);
        return group_is_private(getegid(), geteuid());
    case Planted::others_writable:
        write_script(script, rwxr_xr_x | fs::perms::others_write);
        return true;
    case Planted::own_script_in_dir_others_may_change:
        write_script(script, rwxr_xr_x);
        fs::permissions(inst, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                  fs::perms::others_exec);
        return chown(inst.c_str(), -1, kSharedGroup) == 0;
    case Planted::own_script_in_private_group_dir:
        write_script(script, rwxr_xr_x | fs::perms::group_write);
        fs::permissions(inst, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                  fs::perms::others_exec);
        return group_is_private(getegid(), geteuid());
    case Planted::link_into_shared_group_dir:
        fs::create_directories(elsewhere);
        write_script(elsewhere / "upgrade_install.sh", rwxr_xr_x);
        fs::permissions(elsewhere, rwxr_xr_x | fs::perms::group_write);
        fs::create_symlink(elsewhere / "upgrade_install.sh", script);
        return chown(elsewhere.c_str(), -1, kSharedGroup) == 0;
    case Planted::under_another_users_dir:
        write_script(script, rwxr_xr_x);
        return chown(inst.parent_path().c_str(), kAnotherUser, kAnotherUser) == 0;
    case Planted::another_users_in_sticky_dir:
        fs::permissions(inst, fs::perms::all | fs::perms::sticky_bit);
        write_script(script, rwxr_xr_x);
        return chown(script.c_str(), kAnotherUser, kAnotherUser) == 0;
    }
    return false;
}

class PlantedScript : public testing::TestWithParam<ScriptCase> {};

TEST_P(PlantedScript, RunsOnlyWhenNoOtherUserCanChangeIt)
{
    const ScriptCase &c = GetParam();
    ScopedTempDir root;
    const fs::path inst = root / "inst";
    install_into(inst, true, true);
    // The program is linked to from where only we may change it: the case
    // is the script's, and some make the installation one whose own window
    // module would be refused first.
    ScopedTempDir apart;
    keep_program_apart(inst, apart.path());
    fs::create_directories(root / "work");
    if (!plant_script(c.planted, inst, root / "lib"))
        GTEST_SKIP() << "only root can give a file to another user or group, and the "
                        "private group must be the user's own";

    TestServer server;
    serve_release_9_9_1(server);
    const fs::path probe = root / "window state";
    Child child({(inst / "upgrade").string(), server.url("/version.json")}, (root / "work").string(),
                probe_environment(probe));
    ASSERT_TRUE(child.wait_for_output("last ver : 9.9.1, cur ver : 5.7.3\n")) << child.output();
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window);
    // The script is judged before the download, and once the check of the
    // press is shown no event is handled until the action has returned:
    // the close below ends an updater that is not stuck in open(), and the
    // time limits turn one that is into a failure.
    const std::string checked = "last ver : 9.9.1, cur ver : 5.7.3\n\n";
    ASSERT_TRUE(child.wait_for_output(checked + checked, 10s)) << child.output();
    if (c.runs) {
        EXPECT_TRUE(wait_until([&] { return fs::exists(inst / "script-ran"); }, 10s)) << child.output();
    }
    const fs::path at_fault = c.at_fault && *c.at_fault ? fs::canonical(root.path()) / c.at_fault
                                                        : fs::canonical(root.path());
    const std::string said = c.at_fault ? others_can_change(at_fault) : "";
    if (c.at_fault) {
        EXPECT_TRUE(child.wait_for_output(said, 10s)) << child.output();
    }
    auto shown = wait_for_probe(probe, [&](const WindowState &w) { return w.bar == c.bar; }, 10s);
    EXPECT_EQ(c.bar, shown ? shown->bar : "") << describe(shown);
    close_window(window);
    EXPECT_EQ(0, child.wait(10s)) << child.output();
    EXPECT_EQ(c.runs, fs::exists(inst / "script-ran"));
    EXPECT_EQ(c.runs, fs::exists(root / "work/tool-9.9.1.tgz")) << "downloaded only for a script that runs";
    // The check's line, at start-up and again on the press.
    const std::string expected_lines = checked + checked + said;
    EXPECT_EQ(expected_lines, child.output());
}

INSTANTIATE_TEST_SUITE_P(
    Installations, PlantedScript,
    testing::Values(ScriptCase{"own_script", Planted::own_script, true, nullptr, kInstalled},
                    ScriptCase{"link_to_root_script", Planted::link_to_root_script, true, nullptr, kInstalled},
                    ScriptCase{"fifo", Planted::fifo, false, nullptr, kNotAFile},
                    ScriptCase{"directory", Planted::directory, false, nullptr, kNotAFile},
                    ScriptCase{"group_writable", Planted::group_writable, false, kScript, kMayNotRun},
                    ScriptCase{"group_writable_private_group", Planted::group_writable_private_group,
                               true, nullptr, kInstalled},
                    ScriptCase{"others_writable", Planted::others_writable, false, kScript, kMayNotRun},
                    ScriptCase{"another_users_in_sticky_dir", Planted::another_users_in_sticky_dir,
                               false, kScript, kMayNotRun},
                    ScriptCase{"own_script_in_dir_others_may_change", Planted::own_script_in_dir_others_may_change,
                               false, kInstallation, kMayNotRun},
                    ScriptCase{"own_script_in_private_group_dir",
                               Planted::own_script_in_private_group_dir, true, nullptr, kInstalled},
                    ScriptCase{"link_into_shared_group_dir", Planted::link_into_shared_group_dir, false,
                               kLinkedDirectory, kMayNotRun},
                    ScriptCase{"under_another_users_dir", Planted::under_another_users_dir, false,
                               kTestDirectory, kMayNotRun}),
    [](const testing::TestParamInfo<ScriptCase> &info) { return std::string(info.param.name); });

TEST(Startup, ProgramPathThatDoesNotFitIsRefused)
{
    ScopedTempDir root;
    fs::path dir = directory_of_length(root.path(), 1020);
    install_into(dir, true, true);
    RunResult r = run_program({(dir / "upgrade").string(), unreachable_url()}, root.str());
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("upgrade : get cmd config path fail.\n", r.output);
}

// The user's language, as their session sets it, chooses the description
// the window shows; "descriptor" is for everybody else.
struct LanguageCase {
    const char *name;
    std::vector<std::string> env;
    std::string description;
};

void PrintTo(const LanguageCase &c, std::ostream *os)
{
    *os << c.name;
}

const LanguageCase kLanguageCases[] = {
    {"german_session", {"LANG=de_DE.UTF-8", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES="}, "Neue Symbole"},
    {"language_list", {"LANG=en_US.UTF-8", "LANGUAGE=it:pt_BR:de", "LC_ALL=", "LC_MESSAGES="},
     "Novos \u00edcones"},
    {"no_description_in_the_language", {"LANG=ja_JP.UTF-8", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES="},
     "new icons"},
    {"c_locale", {"LANG=C", "LANGUAGE=de", "LC_ALL=", "LC_MESSAGES="}, "new icons"},
};

class DescriptionLanguage : public testing::TestWithParam<LanguageCase> {};

TEST_P(DescriptionLanguage, ChoosesTheDescriptionShown)
{
    const LanguageCase &c = GetParam();
    TestServer server;
    server.http().Get("/version.json", [&server](const test_http::Request &, test_http::Response &res) {
        res.set_content(R"({"lastest-version": "9.9.1", "url": ")" + server.url("/tool-9.9.1.tgz") +
                            R"(", "descriptor": "new icons", "descriptions": {"de": "Neue Symbole",)"
                            R"( "pt-BR": "Novos \u00edcones", "fr": "Nouvelles ic\u00f4nes"}})",
                        "application/json");
    });
    server.start();
    ScopedTempDir root;
    install_into(root.path(), true, true);
    const fs::path probe = root / "window state";
    std::vector<std::string> env = probe_environment(probe);
    env.insert(env.end(), c.env.begin(), c.env.end());
    Child child({(root / "upgrade").string(), server.url("/version.json")}, root.str(), env);
    XWindowId window = wait_for_window(kTitle);
    ASSERT_NE(0u, window) << child.output() << child.errors();
    // The line after the newest version's: its words may be translated,
    // the text after " : " is the document's.
    auto shown = wait_for_probe(probe, [](const WindowState &w) { return w.label.find("9.9.1\n") != std::string::npos; });
    ASSERT_TRUE(shown) << child.output();
    const std::string &label = shown->label;
    const size_t next = label.find("9.9.1\n") + 6;
    const std::string line = label.substr(next, label.find('\n', next) - next);
    EXPECT_EQ(" : " + c.description, line.substr(line.rfind(" : "))) << label;
    close_window(window);
    EXPECT_EQ(0, child.wait());
}

INSTANTIATE_TEST_SUITE_P(Sessions, DescriptionLanguage, testing::ValuesIn(kLanguageCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
