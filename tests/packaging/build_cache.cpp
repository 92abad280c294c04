/*
 * Answers questions about the build tree from what is on disk, reading it afresh on every call and
 * keeping nothing in between. The cache reader supplies the settings that decide whether a build
 * counts as shipped, and the package directory's path is shared by the lookup that lists it.
 */
#include "build_cache.h"

#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

std::string cache_value(const std::string &name)
{
    std::ifstream in(std::string(BUILD_DIR) + "/CMakeCache.txt");
    std::string line;
    // Entries read "NAME:TYPE=VALUE".
    while (std::getline(in, line)) {
        // The colon is part of the match, so asking for CMAKE_CXX_COMPILER passes over
        // CMAKE_CXX_COMPILER_AR.
        if (line.rfind(name + ":", 0) != 0)
            continue;
        size_t eq = line.find('=');
        return eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    return "";
}

bool shipped_build()
{
    // An empty type is the project's default, RelWithDebInfo.
    std::string type = cache_value("CMAKE_BUILD_TYPE");
    if (type.empty())
        type = "RelWithDebInfo";
    const auto on = [](const std::string &v) { return v == "ON" || v == "TRUE" || v == "1"; };
    return (type == "Release" || type == "RelWithDebInfo") && !on(cache_value("UPGRADE_SANITIZE")) &&
           !on(cache_value("UPGRADE_TSAN")) && !on(cache_value("UPGRADE_FUZZ"));
}

fs::path test_packages_dir() { return fs::path(BUILD_DIR) / "test-packages"; }

std::map<std::string, fs::path> test_packages()
{
    std::map<std::string, fs::path> debs;
    std::error_code error;
    // With an error code a missing directory gives an empty loop, not an exception.
    for (const auto &entry : fs::directory_iterator(test_packages_dir(), error)) {
        // "upgrade-publish_1.2.0_amd64.deb"
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".deb")
            debs[name.substr(0, name.find('_'))] = entry.path();
    }
    return debs;
}
