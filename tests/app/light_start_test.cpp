// The answers without a window (--check, --help, --version) map no toolkit
// library: the installed program, a document on 127.0.0.1, and the memory
// map of the running check read while the server holds its answer. The
// window's module beside the updater is loaded only once judged, and never
// from where another user could have put their own code.
#include "tests/packaging/build_cache.h"
#include "host_tool.h"
#include "http_server.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The toolkit and what only it brings in: any of these in a light answer
// means it paid for a window it never opens.
const std::regex kToolkit(R"((libgtk|libgdk|libcairo|libpango|libatk|libharfbuzz|libglib|libgobject|libgio|libX11|libwayland|libepoxy|upgrade-window)[-.])");

// The mapped libraries of a running process, one path a line.
std::string mapped_files(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line, files;
    while (std::getline(maps, line)) {
        size_t slash = line.find('/');
        if (slash != std::string::npos)
            files += line.substr(slash) + "\n";
    }
    return files;
}

// The libraries the dynamic linker started in a run, from LD_DEBUG=libs.
std::string initialised_libraries(const std::string &errors)
{
    std::istringstream lines(errors);
    std::string line, libraries;
    while (std::getline(lines, line)) {
        size_t at = line.find("calling init: ");
        if (at != std::string::npos)
            libraries += line.substr(at + 14) + "\n";
    }
    return libraries;
}

const std::vector<std::string> kNoDisplay = {"DISPLAY=", "WAYLAND_DISPLAY="};

class LightStart : public testing::Test {
protected:
    ScopedTempDir root{"light start"};
    fs::path inst = root / "inst dir";
    std::atomic<bool> asked{false}, answer{false};
    // Last, so that it stops before anything its handlers read goes.
    TestServer server;

    void SetUp() override
    {
        ASSERT_TRUE(install_host_tool(inst));
        // The answer waits for the test's go, so that the check is seen
        // running, its libraries all mapped, before it ends.
        server.http().Get("/version.json", [this](const test_http::Request &, test_http::Response &res) {
            asked = true;
            while (!answer && server.hold(std::chrono::milliseconds(5))) {
            }
            res.set_content(R"({"lastest-version": "1.0", "url": "http://127.0.0.1:9/tool.tgz", "descriptor": "light"})", "application/json");
        });
        server.start();
    }
};

TEST_F(LightStart, CheckMapsNoToolkitWhileItRuns)
{
    Child check({(inst / "upgrade").string(), "--check", server.url("/version.json")}, root.str(), kNoDisplay);
    ASSERT_TRUE(wait_until([&] { return asked.load(); })) << check.output();
    const std::string mapped = mapped_files(check.pid());
    answer = true;
    EXPECT_EQ(0, check.wait()) << check.output() << check.errors();
    EXPECT_NE(mapped.find("libcurl"), std::string::npos) << "the map was not read:\n" << mapped;
    EXPECT_FALSE(std::regex_search(mapped, kToolkit)) << mapped;
    EXPECT_EQ("installed 1.0, newest 1.0\n", check.output());
}

struct LightCase {
    const char *name;
    std::vector<std::string> args;  // after the program
    bool window;                    // whether the toolkit is to be loaded
};

void PrintTo(const LightCase &c, std::ostream *os) { *os << c.name; }

class LightAnswers : public LightStart, public testing::WithParamInterface<LightCase> {};

// The same seen by the dynamic linker, for the answers too quick to watch;
// the window's run, which fails without a display, shows that the toolkit
// would be seen.
TEST_P(LightAnswers, StartTheToolkitOnlyForTheWindow)
{
    const LightCase &c = GetParam();
    answer = true;
    std::vector<std::string> argv = {(inst / "upgrade").string()};
    for (const std::string &arg : c.args)
        argv.push_back(arg == "URL" ? server.url("/version.json") : arg);
    std::vector<std::string> env = kNoDisplay;
    env.push_back("LD_DEBUG=libs");
    RunResult r = run_program(argv, root.str(), env);
    ASSERT_TRUE(r.status.has_value());
    const std::string started = initialised_libraries(r.errors);
    EXPECT_NE(started.find("libc.so"), std::string::npos) << r.errors.substr(0, 2000);
    EXPECT_EQ(c.window, std::regex_search(started, kToolkit)) << started;
}

INSTANTIATE_TEST_SUITE_P(Answers, LightAnswers,
                         testing::Values(LightCase{"check", {"--check", "URL"}, false},
                                         LightCase{"help", {"--help"}, false},
                                         LightCase{"version", {"--version"}, false},
                                         LightCase{"bad_option", {"--chek", "URL"}, false},
                                         LightCase{"window", {"URL"}, true}),
                         [](const testing::TestParamInfo<LightCase> &info) { return info.param.name; });

// A module that marks its loading, as another user's code put in place of
// the window's would run as soon as it was loaded.
const char kMarkingModule[] = R"(#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
__attribute__((constructor)) static void mark(void)
{
    const char *path = getenv("MODULE_MARK");
    if (path)
        close(open(path, O_WRONLY | O_CREAT, 0600));
}
)";

enum class Planted {
    module_itself,            // the marking module, only ours: loaded, but it is no window
    missing,
    others_writable,
    another_users,
    shared_group_writable,
    in_directory_others_may_change,
    fifo,
    not_a_shared_object,
};

struct ModuleCase {
    const char *name;
    Planted planted;
    std::string said;  // the line after "upgrade : cannot open the window: ", MODULE for its path
    bool loaded;
};

void PrintTo(const ModuleCase &c, std::ostream *os) { *os << c.name; }

constexpr uid_t kAnotherUser = 1234;
constexpr gid_t kSharedGroup = 65534;

class PlantedModule : public testing::TestWithParam<ModuleCase> {
protected:
    ScopedTempDir root{"planted module"};
    fs::path inst = root / "inst";
    fs::path module = inst / "upgrade-window.so";

    // Builds the marking module at path; false when no compiler can.
    bool build_marking_module(const fs::path &path)
    {
        write_file(root / "mark.c", kMarkingModule);
        RunResult built = run_program({cache_value("CMAKE_CXX_COMPILER"), "-x", "c", "-shared", "-fPIC",
                                       (root / "mark.c").string(), "-o", path.string()});
        EXPECT_EQ(0, built.status) << built.errors;
        return built.status == 0;
    }
};

TEST_P(PlantedModule, IsLoadedOnlyWhenNoOtherUserCanChangeIt)
{
    const ModuleCase &c = GetParam();
    ASSERT_TRUE(install_host_tool(inst));
    fs::remove(module);
    if (c.planted != Planted::missing && c.planted != Planted::fifo &&
        c.planted != Planted::not_a_shared_object) {
        ASSERT_TRUE(build_marking_module(module));
    }
    const fs::perms rw_r_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read;
    bool planted = true;
    switch (c.planted) {
    case Planted::module_itself:
    case Planted::missing:
        break;
    case Planted::others_writable:
        fs::permissions(module, rw_r_r | fs::perms::others_write);
        break;
    case Planted::another_users:
        planted = chown(module.c_str(), kAnotherUser, kAnotherUser) == 0;
        break;
    case Planted::shared_group_writable:
        fs::permissions(module, rw_r_r | fs::perms::group_write);
        planted = chown(module.c_str(), -1, kSharedGroup) == 0;
        break;
    case Planted::in_directory_others_may_change:
        fs::permissions(inst, fs::perms::all);
        break;
    case Planted::fifo:
        planted = mkfifo(module.c_str(), 0644) == 0;
        break;
    case Planted::not_a_shared_object:
        write_file(module, "#!/bin/sh\necho not a module\n");
        fs::permissions(module, rw_r_r);
        break;
    }
    if (!planted)
        GTEST_SKIP() << "only root can give a file to another user or group";

    const fs::path mark = root / "module ran";
    std::vector<std::string> env = kNoDisplay;
    env.push_back("MODULE_MARK=" + mark.string());
    RunResult r = run_program({(inst / "upgrade").string(), "http://127.0.0.1:9/version.json"}, root.str(), env);
    std::string said = c.said;
    const std::string real_module = (fs::canonical(root.path()) / "inst/upgrade-window.so").string();
    if (size_t at = said.find("MODULE"); at != std::string::npos)
        said.replace(at, 6, real_module);
    if (size_t at = said.find("INST"); at != std::string::npos)
        said.replace(at, 4, (fs::canonical(root.path()) / "inst").string());
    const std::string line = "upgrade : cannot open the window: " + said;
    // One line, the whole of what it says, and an exit status that says so.
    if (c.planted == Planted::not_a_shared_object) {
        EXPECT_EQ(0u, r.output.rfind(line, 0)) << r.output;
        EXPECT_EQ(1, std::count(r.output.begin(), r.output.end(), '\n')) << r.output;
    } else {
        EXPECT_EQ(line, r.output);
    }
    EXPECT_EQ(255, r.status) << r.errors;
    EXPECT_EQ(c.loaded, fs::exists(mark));
}

INSTANTIATE_TEST_SUITE_P(
    Modules, PlantedModule,
    testing::Values(
        ModuleCase{"module_itself", Planted::module_itself, "MODULE has no upgrade_window_main.\n", true},
        ModuleCase{"missing", Planted::missing, "MODULE is missing (No such file or directory).\n", false},
        ModuleCase{"others_writable", Planted::others_writable, "MODULE can be changed by other users.\n", false},
        ModuleCase{"another_users", Planted::another_users, "MODULE can be changed by other users.\n", false},
        ModuleCase{"shared_group_writable", Planted::shared_group_writable,
                   "MODULE can be changed by other users.\n", false},
        ModuleCase{"in_directory_others_may_change", Planted::in_directory_others_may_change,
                   "INST can be changed by other users.\n", false},
        ModuleCase{"fifo", Planted::fifo, "MODULE is not a file.\n", false},
        ModuleCase{"not_a_shared_object", Planted::not_a_shared_object, "MODULE does not load (", false}),
    [](const testing::TestParamInfo<ModuleCase> &info) { return info.param.name; });

}  // namespace
