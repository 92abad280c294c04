// upgrade-publish runs on release machines and servers, where no desktop
// toolkit is installed: it must not need one to start.
#include "process.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

// The shared libraries a program names as needed (readelf -d).
std::set<std::string> needed_libraries(const std::string &program)
{
    RunResult run = run_program({"/usr/bin/readelf", "-d", program});
    EXPECT_EQ(0, run.status) << run.errors;
    std::set<std::string> names;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        size_t open = line.find("(NEEDED)") != std::string::npos ? line.find('[') : std::string::npos;
        size_t close = line.find(']', open);
        if (open != std::string::npos && close != std::string::npos)
            names.insert(line.substr(open + 1, close - open - 1));
    }
    return names;
}

// The toolkit and the libraries that come only with it.
std::set<std::string> toolkit_libraries(const std::set<std::string> &names)
{
    std::set<std::string> toolkit;
    for (const std::string &name : names)
        for (const char *prefix : {"libgtk", "libgdk", "libglib", "libgobject", "libgio", "libpango",
                                   "libcairo", "libatk", "libharfbuzz", "libX11"})
            if (name.starts_with(prefix))
                toolkit.insert(name);
    return toolkit;
}

struct LinkCase {
    const char *name;
    std::string program;
    bool needs_toolkit;
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

const LinkCase kLinkCases[] = {
    {"publisher", PUBLISH_BINARY, false},
    // The updater answers --check without the toolkit: only its window's
    // module links it, which shows that the toolkit's libraries are
    // recognised.
    {"updater", UPGRADE_BINARY, false},
    {"window_module", WINDOW_MODULE, true},
};

class Links : public testing::TestWithParam<LinkCase> {};

TEST_P(Links, ToolkitOnlyWhereThereIsAWindow)
{
    const LinkCase &c = GetParam();
    std::set<std::string> needed = needed_libraries(c.program);
    ASSERT_TRUE(needed.count("libcurl.so.4") == 1 || needed.count("libcurl-gnutls.so.4") == 1)
        << "both fetch over HTTP; readelf's list was not read";
    std::set<std::string> toolkit = toolkit_libraries(needed);
    if (c.needs_toolkit) {
        EXPECT_FALSE(toolkit.empty());
    } else {
        EXPECT_TRUE(toolkit.empty()) << "needs " << *toolkit.begin();
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Links, testing::ValuesIn(kLinkCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
