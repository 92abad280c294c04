// Every catalogue holds every text the window can show, translated: the
// texts are extracted from the sources as po/extract.sh does for a
// release, never listed by hand, so a new text without its translations
// fails here.
#include "catalogue_languages.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kPo = fs::path(SOURCE_DIR) / "po";

class Catalogues : public testing::Test {
protected:
    ScopedTempDir root{"catalogues"};
    fs::path pot = root / "upgrade.pot";

    void SetUp() override
    {
        RunResult extracted = run_program({"/bin/sh", (kPo / "extract.sh").string(), pot.string()});
        ASSERT_EQ(0, extracted.status) << extracted.output << extracted.errors;
    }
};

TEST_F(Catalogues, TheLanguagesTheWindowPromisesAreThere)
{
    const std::vector<std::string> want = {"de", "es", "fr", "it", "ja", "pl", "pt_BR", "ru", "zh_CN"};
    EXPECT_EQ(want, catalogue_languages());
}

// msgcmp counts a text missing, untranslated or fuzzy alike as absent.
TEST_F(Catalogues, EachHoldsEveryExtractedTextTranslatedAndChecks)
{
    for (const std::string &lang : catalogue_languages()) {
        const fs::path po = kPo / (lang + ".po");
        RunResult compared = run_program({"/usr/bin/msgcmp", po.string(), pot.string()});
        EXPECT_EQ(0, compared.status) << lang << ": " << compared.errors;
        RunResult checked =
            run_program({"/usr/bin/msgfmt", "--check", "-o", (root / (lang + ".mo")).string(), po.string()});
        EXPECT_EQ(0, checked.status) << lang << ": " << checked.errors;
        EXPECT_EQ("", checked.errors) << lang;
    }
}

// The template translators start from is the sources' own.
TEST_F(Catalogues, TheTemplateHoldsEveryExtractedText)
{
    RunResult compared =
        run_program({"/usr/bin/msgcmp", "--use-untranslated", (kPo / "upgrade.pot").string(), pot.string()});
    EXPECT_EQ(0, compared.status) << compared.errors;
}

}  // namespace
