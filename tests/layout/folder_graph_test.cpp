// The folders form layers: each includes headers only from the folders it
// is allowed to use, so no include cycle can creep in between them, and the
// publisher's tool never reaches the window's toolkit. A header included
// from the wrong folder fails here with the file and line that did it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// Which folders each folder's code may include from (its own always).
const std::map<std::string, std::set<std::string>> kUses = {
    {"common", {}},
    {"platform", {"common"}},
    {"files", {"common"}},
    {"format", {"common"}},
    {"transfer", {"common"}},
    {"check", {"transfer", "platform", "common"}},
    {"download", {"files", "transfer", "platform", "common"}},
    {"delta", {"format", "download", "files", "transfer", "platform", "common"}},
    {"repack", {"delta", "format", "download", "files", "transfer", "platform", "common"}},
    {"gui", {"platform", "common"}},
    {"privileged", {"check", "download", "files", "transfer", "platform", "common"}},
    {"upgrade", {"privileged", "gui", "repack", "delta", "format", "download", "check", "files", "transfer", "platform",
                 "common"}},
    {"app", {"upgrade", "privileged", "gui", "repack", "delta", "format", "download", "check", "files", "transfer",
             "platform", "common"}},
    {"publish", {"repack", "delta", "format", "download", "check", "files", "transfer", "platform", "common"}},
};

TEST(FolderGraph, EveryIncludeGoesDownTheLayers)
{
    const std::regex project_include(R"(^\s*#\s*include\s+"([a-z_]+)/[^"]+")");
    const std::regex toolkit_include(R"(^\s*#\s*include\s+<gtk/)");
    // The updater's own start (--check, --help, --version) and everything
    // below the window load no toolkit library, GLib's included: only the
    // window's module links them.
    const std::regex glib_include(R"(^\s*#\s*include\s+<(glib|gio|gdk|gobject)[-/.a-z]*)");
    const std::set<std::string> window_side = {"gui", "upgrade"};
    int files = 0;
    for (const auto &[folder, uses] : kUses) {
        for (const auto &entry : fs::directory_iterator(fs::path(SOURCE_DIR) / folder)) {
            const std::string name = entry.path().filename().string();
            if (!name.ends_with(".cpp") && !name.ends_with(".h"))
                continue;
            ++files;
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                const std::string where = folder + "/" + name + ":" + std::to_string(number);
                std::smatch m;
                if (std::regex_search(line, m, project_include)) {
                    const std::string from = m[1];
                    EXPECT_TRUE(from == folder || uses.count(from))
                        << where << " includes from " << from << "/";
                }
                if (std::regex_search(line, toolkit_include))
                    EXPECT_TRUE(folder == "gui") << where << " calls the toolkit outside gui/";
                const bool module_side = window_side.count(folder) || name == "window_main.cpp";
                if (std::regex_search(line, glib_include))
                    EXPECT_TRUE(module_side) << where << " uses GLib outside the window's module";
            }
        }
    }
    EXPECT_GT(files, 50) << "the source tree was not found at " << SOURCE_DIR;
}

}  // namespace
