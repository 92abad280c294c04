// The real program, started as a host tool would start it.
#include "http_server.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"
#include "x11.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;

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

// Lays out an installation directory: the program and, on request, its icon
// and a config.ini.
void install_into(const fs::path &dir, bool icon, bool config)
{
    fs::create_directories(dir);
    fs::copy_file(UPGRADE_BINARY, dir / "upgrade", fs::copy_options::overwrite_existing);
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

TEST(Startup, ChecksTheServerBeforeTheWindowWaitsForTheUser)
{
    TestServer server;
    server.http().Get("/v.json", [](const httplib::Request &, httplib::Response &res) {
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
    server.http().Get("/version.json", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(R"({"lastest-version": "9.9.1", "url": ")" + server.url("/tool-9.9.1.tgz") +
                            R"(", "descriptor": "d"})", "application/json");
    });
    server.http().Get("/tool-9.9.1.tgz", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("package", "application/gzip");
    });
    server.start();
    Child child({(dir / "upgrade").string(), server.url("/version.json")}, (root / "work").string());
    EXPECT_TRUE(child.wait_for_output("last ver : 9.9.1, cur ver : \n")) << child.output();
    EXPECT_TRUE(said(child.output(), "fopen config file fail.")) << child.output();
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window);
    for (int i = 0; i < 100 && !fs::exists(root / "work/tool-9.9.1.tgz"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(root / "work/tool-9.9.1.tgz")) << child.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(dir / "planted-script-ran"));
    close_window(window);
    EXPECT_EQ(0, child.wait());
}

TEST(Startup, ProgramPathThatDoesNotFitIsRefused)
{
    ScopedTempDir root;
    fs::path dir = directory_of_length(root.path(), 1020);
    install_into(dir, true, true);
    RunResult r = run_program({(dir / "upgrade").string(), unreachable_url()}, root.str());
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("upgrade : get cmd config path fail.\n", r.output);
}

}  // namespace
