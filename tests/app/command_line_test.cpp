#include "app/paths.h"
#include "common/console.h"
#include "common/upgrade_globals.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct ArgsCase {
    const char *name;
    std::vector<std::string> args;  // after the program name
    int result;
    int gui;
};

void PrintTo(const ArgsCase &c, std::ostream *os)
{
    *os << c.name;
}

const ArgsCase kCases[] = {
    {"url_alone", {"http://127.0.0.1/v.json"}, 0, 0},
    {"url_and_gui", {"http://127.0.0.1/v.json", "gui"}, 0, 1},
    {"gui_in_capitals", {"http://127.0.0.1/v.json", "GUI"}, 0, 0},
    {"gui_with_a_third_argument", {"http://127.0.0.1/v.json", "gui", "x"}, 0, 0},
    {"other_word", {"http://127.0.0.1/v.json", "cli"}, 0, 0},
    {"gui_prefix", {"http://127.0.0.1/v.json", "guix"}, 0, 0},
    {"dash_option_is_not_special", {"--help"}, 0, 0},
    {"no_url", {}, -1, 0},
    {"url_of_255", {std::string(255, 'u')}, 0, 0},
    {"url_of_256", {std::string(256, 'u')}, -1, 0},
};

class CommandLine : public testing::TestWithParam<ArgsCase> {
protected:
    std::string said;
    void SetUp() override
    {
        flag_start_alone = 0;
        memset(version_json_url, 0, sizeof version_json_url);
        console_capture = &said;
    }
    void TearDown() override { console_capture = nullptr; }
};

TEST_P(CommandLine, SetsUrlAndGuiFlag)
{
    const ArgsCase &c = GetParam();
    std::vector<std::string> storage{"upgrade"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (auto &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    EXPECT_EQ(c.result, parse_command_line(static_cast<int>(storage.size()), argv.data()));
    EXPECT_EQ(c.gui, flag_start_alone);
    if (c.result == 0) {
        EXPECT_EQ(c.args[0], version_json_url);
        EXPECT_EQ("", said);
    } else {
        EXPECT_EQ("", std::string(version_json_url)) << "a refused URL is not stored";
        EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Args, CommandLine, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Program, WithoutUrlSaysSoAndExits255)
{
    RunResult r = run_program({UPGRADE_BINARY}, "", {"DISPLAY="});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("please config upgrade url.\n", r.output);
}

TEST(Program, OverlongUrlIsRefusedWithOneLine)
{
    RunResult r = run_program({UPGRADE_BINARY, "http://127.0.0.1/" + std::string(300, 'a')}, "",
                              {"DISPLAY="});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("upgrade url is longer than 255 bytes.\n", r.output);
}

TEST(Program, NoDisplayEndsWithTheToolkitsMessage)
{
    RunResult r = run_program({UPGRADE_BINARY, "http://127.0.0.1:9/v.json"}, "", {"DISPLAY="});
    ASSERT_TRUE(r.status.has_value());
    EXPECT_NE(0, *r.status);
    EXPECT_NE(std::string::npos, r.errors.find("cannot open display"));
}

}  // namespace
