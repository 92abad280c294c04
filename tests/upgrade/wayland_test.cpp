// The installed updater on a Wayland desktop: under weston it opens its
// window with the application id its desktop entry and icons are named by,
// fetches the version document and upgrades. The id is read from the
// compositor's own record of the requests it was sent.
//
// Weston runs on the test program's private X server (its X11 backend),
// which gives it a seat: its headless backend has none, and the toolkit
// then complains at every window it opens, where no desktop would.
#include "bytes.h"
#include "host_tool.h"
#include "http_server.h"
#include "process.h"
#include "recording_script.h"
#include "temp_dir.h"
#include "window_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kWeston[] = "/usr/bin/weston";
const char kSocket[] = "wayland-updater-test";

// Whether a compositor accepts clients at the socket: there between its
// bind and its listen, the file alone says nothing yet.
bool accepts_clients(const fs::path &socket_path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    const bool accepted = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

class WaylandDesktop : public testing::Test {
protected:
    ScopedTempDir root{"wayland"};
    fs::path inst = root / "inst dir";
    fs::path work = root / "work";
    fs::path runtime = root / "runtime";  // the session's XDG_RUNTIME_DIR, 0700 as a desktop's is
    fs::path compositor_log = root / "weston.log";
    fs::path probe = root / "window";
    const std::string package = make_package(256 << 10, 35);
    std::unique_ptr<Child> weston;
    // Last, so that it stops before anything its handlers read goes.
    TestServer server;

    void SetUp() override
    {
        if (!fs::exists(kWeston))
            GTEST_SKIP() << "no " << kWeston << " (Debian's weston): scripts/install-deps installs it";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        // Drawn without a GPU; the kiosk shell starts no clients of its
        // own; "proto" records every request a client sends, the
        // application id among them.
        weston = std::make_unique<Child>(
            std::vector<std::string>{kWeston, "--backend=x11-backend.so", "--use-pixman",
                                     "--shell=kiosk-shell.so", "--no-config", "--idle-time=0",
                                     std::string("--socket=") + kSocket, "--log=" + compositor_log.string(),
                                     "--logger-scopes=log,proto"},
            "", std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.string()});
        if (!wait_until([&] { return accepts_clients(runtime / kSocket) || weston->wait(0ms); }) ||
            !accepts_clients(runtime / kSocket))
            GTEST_SKIP() << "weston did not start: " << weston->errors() << read_file(compositor_log);

        ASSERT_TRUE(install_host_tool(inst));
        fs::create_directories(work);
        server.http().Get("/version.json", [this](const test_http::Request &, test_http::Response &res) {
            res.set_content(R"({"lastest-version": "1.1", "url": ")" + server.url("/pkg/tool-1.1.tgz") +
                                R"(", "descriptor": "on Wayland", "sha256": ")" + sha256_hex(package) +
                                R"(", "size": )" + std::to_string(package.size()) + "}",
                            "application/json");
        });
        server.http().Get("/pkg/tool-1.1.tgz", [this](const test_http::Request &, test_http::Response &res) {
            res.set_content(package, "application/gzip");
        });
        server.start();
    }

    void TearDown() override
    {
        if (weston) {
            kill(weston->pid(), SIGTERM);
            weston->wait();
        }
    }

    // The installed updater as the session would start it: Wayland only,
    // and no X server to fall back on.
    std::unique_ptr<Child> start_updater()
    {
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.string(),
                                        "XDG_CACHE_HOME=" + (root / "cache").string(),
                                        std::string("WAYLAND_DISPLAY=") + kSocket, "GDK_BACKEND=wayland",
                                        "DISPLAY=", "LC_ALL=C"};
        for (const std::string &entry : probe_environment(probe))
            env.push_back(entry);
        return std::make_unique<Child>(
            std::vector<std::string>{(inst / "upgrade").string(), server.url("/version.json")}, work.string(),
            env);
    }

    // The application id the compositor was given for the window, from its
    // record of the requests; "" until a window asked for one.
    std::string application_id() const
    {
        const std::string log = read_file(compositor_log);
        const std::string request = ".set_app_id(\"";
        const size_t at = log.find(request);
        if (at == std::string::npos)
            return "";
        const size_t start = at + request.size();
        const size_t end = log.find('"', start);
        return end == std::string::npos ? "" : log.substr(start, end - start);
    }
};

TEST_F(WaylandDesktop, OpensWithItsIdFetchesAndUpgrades)
{
    auto updater = start_updater();
    ASSERT_TRUE(updater->wait_for_output("last ver : 1.1, cur ver : 1.0\n")) << updater->output()
                                                                           << updater->errors();
    auto offered = wait_for_probe(probe, [](const WindowState &w) { return w.window && w.button; });
    ASSERT_TRUE(offered && offered->window && offered->button) << describe(offered);
    EXPECT_EQ("GdkWaylandDisplay", offered->display);
    EXPECT_EQ(UPGRADE_APP_ID, offered->program);
    EXPECT_NE(offered->label.find("on Wayland"), std::string::npos) << offered->label;
    // What docks and switchers see: the id the window's toplevel carries.
    ASSERT_TRUE(wait_until([&] { return !application_id().empty(); })) << read_file(compositor_log);
    EXPECT_EQ(UPGRADE_APP_ID, application_id());

    ask_probe_to_press(probe);
    auto installed = wait_for_probe(probe, [](const WindowState &w) { return w.bar == "installed"; }, 60s);
    ASSERT_TRUE(installed && installed->bar == "installed") << describe(installed) << updater->output()
                                                          << updater->errors();
    ASSERT_TRUE(script_done(inst));
    EXPECT_TRUE(same_bytes(script_received(inst), package));

    ask_probe_to_close(probe);
    EXPECT_EQ(0, updater->wait()) << updater->output();
}

}  // namespace
