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
    bool check = false;  // taken as "--check URL"
    std::string line = "";  // the one line of a refusal, when the case names it
};

const std::string kLongest = "http://127.0.0.1/" + std::string(255 - 17, 'u');

// Found by googletest through the argument's namespace, so it has to stay in the same one as
// ArgsCase; without it a failing case would be shown as raw bytes.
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
    // Only the three asked for in a terminal are options; any other is a
    // typing mistake, not a URL.
    {"mistyped_check", {"--chek", "http://127.0.0.1/v.json"}, -1, 0, false,
     "unknown option --chek: see upgrade --help.\n"},
    {"capital_v", {"-V"}, -1, 0, false, "unknown option -V: see upgrade --help.\n"},
    {"dash_alone", {"-"}, -1, 0, false, "unknown option -: see upgrade --help.\n"},
    {"option_with_a_line_feed", {"--x\ny"}, -1, 0, false, "unknown option --x?y: see upgrade --help.\n"},
    {"check_then_a_mistyped_option", {"--check", "--verbose", "http://127.0.0.1/v.json"}, -1, 0, true,
     "unknown option --verbose: see upgrade --help.\n"},
    // Only http and https, the scheme in either case, as libcurl reads it.
    {"ftp", {"ftp://127.0.0.1/v.json"}, -1, 0, false,
     "upgrade url must begin with http:// or https://, not ftp://127.0.0.1/v.json.\n"},
    {"file", {"file:///etc/passwd"}, -1, 0, false,
     "upgrade url must begin with http:// or https://, not file:///etc/passwd.\n"},
    {"bare_word", {"example.org/v.json", "gui"}, -1, 0, false,
     "upgrade url must begin with http:// or https://, not example.org/v.json.\n"},
    {"gui_alone", {"gui"}, -1, 0, false, "upgrade url must begin with http:// or https://, not gui.\n"},
    {"scheme_without_slashes", {"http:127.0.0.1/v.json"}, -1, 0},
    {"check_of_ftp", {"--check", "ftp://127.0.0.1/v.json"}, -1, 0, true},
    {"https", {"https://127.0.0.1/v.json", "gui"}, 0, 1},
    {"scheme_in_capitals", {"HTTPS://127.0.0.1/v.json"}, 0, 0},
    {"scheme_in_mixed_case", {"Http://127.0.0.1/v.json"}, 0, 0},
    {"empty_url", {""}, -1, 0, false, "please config upgrade url.\n"},
    {"help", {"--help"}, 1, 0},
    {"h", {"-h"}, 1, 0},
    {"version", {"--version"}, 1, 0},
    {"help_before_a_url", {"--help", "http://127.0.0.1/v.json", "gui"}, 1, 0},
    {"help_after_a_url_is_ignored", {"http://127.0.0.1/v.json", "--help"}, 0, 0},
    {"no_url", {}, -1, 0, false, "please config upgrade url.\n"},
    {"url_of_255", {kLongest}, 0, 0},
    {"url_of_256", {kLongest + "u", "gui"}, -1, 0, false, "upgrade url is longer than 255 bytes.\n"},
    // "--check URL": a check without a window, where "gui" means nothing.
    {"check", {"--check", "http://127.0.0.1/v.json"}, 0, 0, true},
    {"check_ignores_gui", {"--check", "http://127.0.0.1/v.json", "gui"}, 0, 0, true},
    {"check_without_url", {"--check"}, -1, 0, true},
    {"check_of_256", {"--check", kLongest + "u"}, -1, 0, true},
    {"check_after_a_url_is_ignored", {"http://127.0.0.1/v.json", "--check"}, 0, 0},
};

class CommandLine : public testing::TestWithParam<ArgsCase> {
protected:
    std::string said;
    void SetUp() override
    {
        // The parser's results are globals that outlive a case in the same process, so each case
        // starts from cleared ones; a URL left by the case before would otherwise look stored.
        flag_start_alone = 0;
        check_only = false;
        memset(version_json_url, 0, sizeof version_json_url);
        console_capture = &said;
    }
    // said goes with the fixture, so the global pointer to it must be cleared first.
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
    EXPECT_EQ(c.check, check_only);
    if (c.result == 0) {
        EXPECT_EQ(c.args[c.check ? 1 : 0], version_json_url);
        EXPECT_EQ("", said);
    } else if (c.result == 1) {
        EXPECT_EQ("", std::string(version_json_url)) << "an answered command line stores no URL";
        EXPECT_NE("", said);
    } else {
        EXPECT_EQ("", std::string(version_json_url)) << "a refused URL is not stored";
        EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
        if (!c.line.empty()) {
            EXPECT_EQ(c.line, said);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Args, CommandLine, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// What the program itself answers, and with which status. Without a
// display: a window, or only the toolkit's start, would end it with 1.
struct ProgramCase {
    const char *name;
    std::vector<std::string> args;  // after the program name
    int status;
    std::string output;              // "" when the case checks less
    std::string begins;              // the output's first line, when checked that way
};

void PrintTo(const ProgramCase &c, std::ostream *os)
{
    *os << c.name;
}

const ProgramCase kProgramCases[] = {
    {"help", {"--help"}, 0, "", "usage: upgrade URL [gui]\n"},
    {"h", {"-h"}, 0, "", "usage: upgrade URL [gui]\n"},
    {"help_with_more_arguments", {"--help", "http://127.0.0.1/v.json", "gui"}, 0, "",
     "usage: upgrade URL [gui]\n"},
    {"version", {"--version"}, 0, "upgrade " UPGRADE_VERSION "\n", ""},
    {"no_url", {}, 255, "please config upgrade url.\n", ""},
    {"overlong_url", {"http://127.0.0.1/" + std::string(300, 'a')}, 255,
     "upgrade url is longer than 255 bytes.\n", ""},
    // Refused before any window or display is asked for: no display here,
    // so a window would have ended it with the toolkit's status 1.
    {"mistyped_option", {"--chek", "http://127.0.0.1:9/v.json"}, 255,
     "unknown option --chek: see upgrade --help.\n", ""},
    {"mistyped_check_option", {"--check", "-V"}, 255, "unknown option -V: see upgrade --help.\n", ""},
    {"ftp_url", {"ftp://127.0.0.1:9/v.json", "gui"}, 255,
     "upgrade url must begin with http:// or https://, not ftp://127.0.0.1:9/v.json.\n", ""},
    {"bare_word", {"v.json"}, 255, "upgrade url must begin with http:// or https://, not v.json.\n", ""},
};

class Program : public testing::TestWithParam<ProgramCase> {};

TEST_P(Program, AnswersWithItsStatus)
{
    const ProgramCase &c = GetParam();
    std::vector<std::string> argv{UPGRADE_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_program(argv, "", {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(c.status, r.status) << r.output << r.errors;
    if (!c.output.empty()) {
        EXPECT_EQ(c.output, r.output);
    }
    if (!c.begins.empty()) {
        // rfind with position 0 tries a match at the very start alone, so 0 means that the output
        // begins with the text.
        EXPECT_EQ(0u, r.output.rfind(c.begins, 0)) << r.output;
        // Everything it answers, the options included.
        for (const char *word : {"--help", "-h", "--version", "--check", "gui"})
            EXPECT_NE(std::string::npos, r.output.find(word)) << word;
    }
    if (c.status == 0) {
        EXPECT_EQ("", r.errors) << "nothing from the toolkit: it was never started";
    }
}

INSTANTIATE_TEST_SUITE_P(Args, Program, testing::ValuesIn(kProgramCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A script acts on the check's status: the usage names every one of them.
TEST(Usage, NamesEachStatusOfTheCheck)
{
    RunResult r = run_program({UPGRADE_BINARY, "--help"}, "", {"DISPLAY=", "WAYLAND_DISPLAY="});
    ASSERT_EQ(0, r.status);
    for (const char *status : {"exit status 0 when up to date", "2 when a newer version is offered",
                               "3 when it is but only", "another user can install it", "1 when it cannot tell"})
        EXPECT_NE(std::string::npos, r.output.find(status)) << status << "\n" << r.output;
}

// Also for a scheme in capitals: it was taken, and the window was asked for.
TEST(NoDisplay, EndsWithTheToolkitsMessageAndStatus1)
{
    for (const char *url : {"http://127.0.0.1:9/v.json", "HTTP://127.0.0.1:9/v.json"}) {
        SCOPED_TRACE(url);
        RunResult r = run_program({UPGRADE_BINARY, url}, "", {"DISPLAY=", "WAYLAND_DISPLAY="});
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.errors.find("cannot open display"));
    }
}

}  // namespace
