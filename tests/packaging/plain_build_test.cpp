// A configure as the README gives it: the tests where their libraries are
// found, the programs alone where they are not, saying which; and the
// README's list of Debian packages, which is what a new machine installs.
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The packages a machine with only the programs' development packages
// lacks, as the configure names them.
const char kTestOnly[] = "libgtest-dev libcpp-httplib-dev";

struct Configure {
    const char *name;
    bool test_libraries;  // false: configured by scripts/configure-without-test-libraries
    std::vector<std::string> args;
    bool configures;
    std::string says;
    bool tests;  // whether the tree has tests and test programs
};

std::ostream &operator<<(std::ostream &out, const Configure &c) { return out << c.name; }

const Configure kConfigures[] = {
    {"PlainWithoutTheLibraries", false, {}, true,
     std::string("-- Tests: not built, missing the Debian packages ") + kTestOnly + "; building the programs alone",
     false},
    {"RequiredWithoutTheLibraries", false, {"-DBUILD_TESTING=ON"}, false,
     std::string("BUILD_TESTING is ON, but the tests need the Debian packages ") + kTestOnly, false},
    {"PlainWithTheLibraries", true, {}, true, "-- Tests: built, their libraries are found", true},
    {"OffWithTheLibraries", true, {"-DBUILD_TESTING=OFF"}, true, "-- Tests: not built (BUILD_TESTING=OFF)", false},
};

class PlainBuild : public testing::TestWithParam<Configure> {};

TEST_P(PlainBuild, ConfigureSaysWhetherItBuildsTheTests)
{
    const Configure &c = GetParam();
    ScopedTempDir dir("plain build");
    const fs::path tree = dir / "build";
    std::vector<std::string> argv;
    if (c.test_libraries)
        argv = {"/usr/bin/cmake", "-S", SOURCE_DIR, "-B", tree.string()};
    else
        argv = {"/bin/sh", std::string(SOURCE_DIR) + "/scripts/configure-without-test-libraries", tree.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_program(argv, "", {}, std::chrono::seconds(100));
    ASSERT_TRUE(r.status.has_value()) << "the configure did not end";
    EXPECT_EQ(*r.status == 0, c.configures) << r.output << r.errors;
    const std::string said = r.output + r.errors;
    // CMake wraps a message's lines: read it as one.
    const std::string flat = std::regex_replace(said, std::regex(R"(\s*\n\s*)"), " ");
    EXPECT_NE(flat.find(c.says), std::string::npos) << said;
    if (!c.configures) {
        EXPECT_NE(flat.find("-DBUILD_TESTING=OFF"), std::string::npos) << "no way out named: " << said;
        return;
    }

    RunResult listed = run_program({"/usr/bin/ctest", "--test-dir", tree.string(), "-N"});
    EXPECT_EQ(listed.output.find("Total Tests: 0\n") == std::string::npos, c.tests) << listed.output;
    // The targets a plain build makes: the programs, and test programs only
    // where the tests are built.
    RunResult targets = run_program({"/usr/bin/cmake", "--build", tree.string(), "--target", "help"});
    ASSERT_EQ(targets.status, 0) << targets.errors;
    for (const char *program : {"... upgrade\n", "... upgrade-window\n", "... upgrade-publish\n",
                                "... upgrade-root-install\n"})
        EXPECT_NE(targets.output.find(program), std::string::npos) << program << targets.output;
    for (const char *test_program : {"... text_test\n", "... test_support\n", "... window_probe\n"})
        EXPECT_EQ(targets.output.find(test_program) != std::string::npos, c.tests) << test_program;
}

INSTANTIATE_TEST_SUITE_P(Configures, PlainBuild, testing::ValuesIn(kConfigures),
                         [](const testing::TestParamInfo<Configure> &info) { return info.param.name; });

// The words of every `...` span in text.
std::set<std::string> backticked_words(const std::string &text)
{
    std::set<std::string> words;
    const std::regex span("`([^`]+)`");
    for (std::sregex_iterator it(text.begin(), text.end(), span), end; it != end; ++it) {
        std::istringstream in((*it)[1].str());
        for (std::string word; in >> word;)
            words.insert(word);
    }
    return words;
}

// The README's list item that begins with lead, up to the next item.
std::string readme_item(const std::string &readme, const std::string &lead)
{
    const size_t at = readme.find("\n- " + lead);
    if (at == std::string::npos)
        return "";
    const size_t end = readme.find("\n- ", at + 1);
    const size_t block = readme.find("\n\n", at + 1);
    return readme.substr(at, std::min(end, block) - at);
}

// What the README tells a new machine to install is what scripts/install-deps
// installs, and a plain build needs none of the tests' packages.
TEST(BuildDependencies, TheReadmeListsWhatInstallDepsInstalls)
{
    const std::string readme = read_file(fs::path(SOURCE_DIR) / "README.md");
    const std::string build = readme_item(readme, "to build:");
    const std::string test = readme_item(readme, "to test:");
    const std::string debian = readme_item(readme, "to build and check the Debian packages:");
    ASSERT_FALSE(build.empty() || test.empty() || debian.empty()) << "README.md's Building lists are gone";

    std::set<std::string> listed;
    for (const std::string &item : {build, test, debian})
        for (const std::string &word : backticked_words(item))
            listed.insert(word);

    const std::string script = read_file(fs::path(SOURCE_DIR) / "scripts/install-deps");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(script, m, std::regex("\npackages=\"([^\"]+)\""))) << "no packages= in install-deps";
    std::set<std::string> installed;
    std::istringstream in(m[1].str());
    for (std::string word; in >> word;)
        installed.insert(word);
    EXPECT_EQ(listed, installed);

    std::istringstream test_only(kTestOnly);
    for (std::string package; test_only >> package;) {
        EXPECT_TRUE(backticked_words(test).count(package)) << package << " is not listed to test";
        EXPECT_FALSE(backticked_words(build).count(package)) << package << " is listed to build";
    }
}

}  // namespace
