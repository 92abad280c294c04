// The "upgrade" button's action in the test process: the real window, a
// real server on 127.0.0.1 and a real install script.
#include "console.h"
#include "http_server.h"
#include "installation.h"
#include "temp_dir.h"
#include "upgrade_action.h"
#include "upgrade_check.h"
#include "upgrade_globals.h"
#include "widgets.h"
#include "window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// Records its arguments (NUL-separated), its working directory and the
// package it was given, beside itself.
const char kScript[] = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\0' "$#" "$0" "$1" "$2" > "$here/args"
pwd > "$here/cwd"
cat "$1" > "$here/received"
)";

std::string pattern(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return data;
}

class Action : public testing::Test {
protected:
    ScopedTempDir root{"upgrade action"};
    fs::path inst = root / "inst dir";
    fs::path work = root / "work";
    std::unique_ptr<ScopedChdir> in_work;
    TestServer server;
    std::mutex mutex;
    std::string document;
    std::string package = pattern(3 << 20);
    int package_status = 200;
    bool cut_short = false;
    int package_requests = 0;
    std::string said;

    void SetUp() override
    {
        fs::create_directories(inst);
        fs::create_directories(work);
        in_work = std::make_unique<ScopedChdir>(work);
        write_file(inst / "config.ini", "qmx_version\n1.0\nqmx_version_end\n");
        write_file(inst / "upgrade_install.sh", kScript);

        server.http().Get("/version.json", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard<std::mutex> lock(mutex);
            res.set_content(document, "application/json");
        });
        server.http().Get(R"(/pkg/.*)", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard<std::mutex> lock(mutex);
            ++package_requests;
            res.status = package_status;
            if (cut_short) {
                res.set_content_provider(package.size(), "application/gzip",
                                         [this](size_t, size_t, httplib::DataSink &sink) {
                                             sink.write(package.data(), package.size() / 2);
                                             return false;  // the connection drops
                                         });
            } else {
                res.set_content(package, "application/gzip");
            }
        });
        server.start();

        use_installation(inst, server.url("/version.json"));
        publish("1.1", server.url("/pkg/tool-1.1.tar.gz"));
        upgrade_init();
        console_capture = &said;
    }
    void TearDown() override
    {
        console_capture = nullptr;
        close_updater_window();
    }

    void publish(const std::string &version, const std::string &url)
    {
        std::lock_guard<std::mutex> lock(mutex);
        document = "{\"lastest-version\": \"" + version + "\", \"url\": \"" + url +
                   "\", \"descriptor\": \"a test release\"}";
    }
    void press() { gtk_button_clicked(GTK_BUTTON(upgrade_btn)); }

    bool script_ran() const { return fs::exists(inst / "args"); }
    std::vector<std::string> script_args() const
    {
        std::string raw = read_file(inst / "args");
        std::vector<std::string> args;
        for (size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
            args.push_back(raw.substr(start, end - start));
        return args;
    }
    std::vector<std::string> files_in_work() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(work))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string bar_text() { return gtk_progress_bar_get_text(GTK_PROGRESS_BAR(progress_bar)); }
    static bool button_usable() { return gtk_widget_get_sensitive(upgrade_btn); }
};

TEST_F(Action, DownloadsThePackageAndRunsTheScriptOnIt)
{
    press();
    ASSERT_TRUE(script_ran()) << said;
    std::vector<std::string> expected{"2", (inst / "upgrade_install.sh").string(), "tool-1.1.tar.gz",
                                      inst.string()};
    EXPECT_EQ(expected, script_args());
    EXPECT_EQ(work.string() + "\n", read_file(inst / "cwd"));
    EXPECT_TRUE(read_file(inst / "received") == package) << "the script got the whole package";
    EXPECT_TRUE(read_file(work / "tool-1.1.tar.gz") == package);
    EXPECT_EQ(std::vector<std::string>{"tool-1.1.tar.gz"}, files_in_work());

    EXPECT_EQ("uncompress install", bar_text());
    EXPECT_FALSE(button_usable());
    EXPECT_NE(std::string::npos, std::string(gtk_label_get_text(GTK_LABEL(glabel))).find(" lastest version : 1.1\n"));
    EXPECT_EQ("last ver : 1.1, cur ver : 1.0\n\n", said);

    // The bar pulses from now on, and its text stays.
    ASSERT_NE(0u, pulse_timer);
    EXPECT_NE(nullptr, g_main_context_find_source_by_id(nullptr, pulse_timer));
    for (int i = 0; i < 30; ++i) {
        widget_refresh();
        g_usleep(10000);
    }
    EXPECT_NE(nullptr, g_main_context_find_source_by_id(nullptr, pulse_timer));
    EXPECT_EQ("uncompress install", bar_text());
}

TEST_F(Action, NothingNewerDownloadsNothing)
{
    publish("1.0", server.url("/pkg/tool-1.0.tar.gz"));
    press();
    EXPECT_EQ(0, package_requests);
    EXPECT_FALSE(script_ran());
    EXPECT_TRUE(button_usable());
    EXPECT_EQ("ready", bar_text());
    EXPECT_STREQ(" The current version is the latest version ", gtk_label_get_text(GTK_LABEL(glabel)));
}

TEST_F(Action, UnreachableServerLeavesTheButtonUsable)
{
    g_strlcpy(version_json_url, "http://127.0.0.1:9/version.json", sizeof version_json_url);
    press();
    EXPECT_TRUE(button_usable());
    EXPECT_FALSE(script_ran());
    EXPECT_NE(std::string::npos, said.find("version json is NULL\n"));
}

TEST_F(Action, PackageUrlWithoutSlashStops)
{
    publish("1.1", "tool-1.1.tar.gz");
    press();
    EXPECT_NE(std::string::npos, said.find("have no find fille name.\n"));
    EXPECT_FALSE(button_usable());
    EXPECT_EQ("ready", bar_text());
    EXPECT_FALSE(script_ran());
}

TEST_F(Action, ErrorPageIsNoPackage)
{
    package_status = 404;
    press();
    EXPECT_NE(std::string::npos, said.find("perform error : 22 "));
    EXPECT_NE(std::string::npos, said.find("downloadfile_from_url fail.\n"));
    EXPECT_TRUE(button_usable());
    EXPECT_FALSE(script_ran());
    EXPECT_TRUE(files_in_work().empty());
}

TEST_F(Action, RetryAfterACutTransferHandsOverOneWholeCopy)
{
    cut_short = true;
    press();
    EXPECT_NE(std::string::npos, said.find("downloadfile_from_url fail.\n"));
    EXPECT_TRUE(button_usable());
    EXPECT_TRUE(files_in_work().empty()) << "no partial file under the package name";

    cut_short = false;
    press();
    ASSERT_TRUE(script_ran());
    EXPECT_EQ(package.size(), read_file(inst / "received").size());
    EXPECT_TRUE(read_file(inst / "received") == package);
}

TEST_F(Action, MissingScriptKeepsThePackageAndTheButtonGreyed)
{
    fs::remove(inst / "upgrade_install.sh");
    press();
    EXPECT_EQ("have no find upgrade file.", bar_text());
    EXPECT_FALSE(button_usable());
    EXPECT_TRUE(read_file(work / "tool-1.1.tar.gz") == package);
    EXPECT_EQ(0u, pulse_timer);
}

TEST_F(Action, ShellCharactersReachTheScriptUnchanged)
{
    const std::string name = "tool;$(touch${IFS}pwned)&'x'`id`.tar.gz";
    publish("1.1", server.url("/pkg/") + name);
    press();
    ASSERT_TRUE(script_ran()) << said;
    EXPECT_EQ(name, script_args()[2]);
    EXPECT_EQ(inst.string(), script_args()[3]) << "the directory with a space is one argument";
    EXPECT_FALSE(fs::exists(work / "pwned"));
    EXPECT_FALSE(fs::exists(inst / "pwned"));
    EXPECT_TRUE(read_file(inst / "received") == package);
}

TEST_F(Action, UnparsableRecheckGoesOnWithTheEarlierDocument)
{
    ASSERT_EQ(1, check_has_upgrade());
    {
        std::lock_guard<std::mutex> lock(mutex);
        document = "<html>maintenance</html>";
    }
    press();
    EXPECT_NE(std::string::npos, said.find("cJSON_Parse fail.\n"));
    ASSERT_TRUE(script_ran());
    EXPECT_EQ("tool-1.1.tar.gz", script_args()[2]);
}

TEST_F(Action, ClosingTheWindowDuringTheDownloadAbandonsIt)
{
    server.http().Get("/slow/tool.tar.gz", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content_provider(package.size(), "application/gzip",
                                 [this](size_t offset, size_t, httplib::DataSink &sink) {
                                     sink.write(package.data() + offset, 64 * 1024);
                                     return server.hold(std::chrono::milliseconds(20));
                                 });
    });
    publish("1.1", server.url("/slow/tool.tar.gz"));
    static bool usable_during_download;
    usable_during_download = true;
    g_timeout_add(300, [](gpointer) -> gboolean {
        usable_during_download = gtk_widget_get_sensitive(upgrade_btn);
        gtk_widget_destroy(gtk_widget_get_toplevel(glabel));
        return G_SOURCE_REMOVE;
    }, nullptr);
    press();
    EXPECT_FALSE(usable_during_download);
    EXPECT_TRUE(window_closed());
    EXPECT_FALSE(script_ran());
    EXPECT_TRUE(files_in_work().empty()) << "neither the package nor a temporary file";
    EXPECT_EQ(0u, pulse_timer);
}

}  // namespace
