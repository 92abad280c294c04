// The manual pages render without a warning from man or groff.
#include "process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct page_case {
    const char *file;     // under man/
    const char *heading;  // the page's header line begins with it
};

// gtest finds this by argument type and prints the file name in messages in place of the struct's
// raw bytes.
void PrintTo(const page_case &page, std::ostream *out) { *out << page.file; }

class ManPageTest : public testing::TestWithParam<page_case> {};

TEST_P(ManPageTest, RendersWithoutWarnings)
{
    const std::string path = std::string(SOURCE_DIR) + "/man/" + GetParam().file;
    // With -l man formats this very file and doesn't search the installed pages. The fixed width
    // and locale keep the text the same on each machine.
    RunResult shown = run_program({"/usr/bin/man", "--warnings=all", "-l", path}, "",
                                  {"MANWIDTH=80", "MAN_KEEP_FORMATTING=", "LC_ALL=C.UTF-8"});
    ASSERT_EQ(shown.status, 0) << shown.errors;
    // man can warn and still exit with 0, so its error output has to be empty as well.
    EXPECT_EQ(shown.errors, "");
    EXPECT_EQ(shown.output.rfind(GetParam().heading, 0), 0u) << shown.output.substr(0, 200);
    // The newlines on both sides accept a heading only when it stands alone at the left margin,
    // not the same word inside a sentence.
    for (const char *section : {"\nNAME\n", "\nSYNOPSIS\n", "\nEXIT STATUS\n", "\nFILES\n",
                                "\nEXAMPLES\n", "\nSEE ALSO\n"})
        EXPECT_NE(shown.output.find(section), std::string::npos) << "no section" << section;
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPageTest,
                         testing::Values(page_case{"upgrade.1", "UPGRADE(1)"},
                                         page_case{"upgrade-publish.1", "UPGRADE-PUBLISH(1)"}),
                         [](const testing::TestParamInfo<page_case> &info) {
                             return info.index == 0 ? std::string("upgrade")
                                                    : std::string("upgrade_publish");
                         });

}  // namespace
