// The languages a user reads, as the environment names them, and the keys
// documents name descriptions by.
#include "check/descriptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A key is two or three letters, optionally followed by one "-" or "_" and a region of two letters
// or three digits. It comes back with a small-letter language, "_" and a capital region, so
// "pt-br" gives "pt_BR"; the other texts in the table give "". An encoding or modifier such as
// ".UTF-8" or "@euro" is refused here, so a locale name must lose it first.
TEST(LanguageKey, TakesBothSpellingsInAnyCaseAndNothingElse)
{
    const struct {
        const char *text;
        const char *key;
    } cases[] = {
        {"de", "de"},       {"DE", "de"},         {"pt_BR", "pt_BR"}, {"pt-BR", "pt_BR"},
        {"pt-br", "pt_BR"}, {"ast", "ast"},       {"es_419", "es_419"}, {"es-419", "es_419"},
        {"", ""},           {"d", ""},            {"deut", ""},       {"de_", ""},
        {"de-DEU", ""},     {"de_D1", ""},        {"pt_BR.UTF-8", ""}, {"de@euro", ""},
        {"12", ""},         {"zh-Hans", ""},      {"de_DE_x", ""},    {"\xc3\xa9t", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.key, language_key(c.text)) << '"' << c.text << '"';
}

struct LanguagesCase {
    // Becomes part of the test's name below, so it has to be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    locale_environment env;
    std::vector<std::string> languages;
};

void PrintTo(const LanguagesCase &c, std::ostream *os)
{
    *os << c.name;
}

// A non-empty LANGUAGE stands in place of the locale's own language and is not added to it.
// "de_AT:de_CH:fr" gives de_AT, de, de_CH, fr: a region is followed by its bare language, and "de"
// keeps its first place instead of coming again after de_CH.
const LanguagesCase kLanguagesCases[] = {
    {"lang", {.lang = "de_DE.UTF-8"}, {"de_DE", "de"}},
    {"lang_with_modifier", {.lang = "de_DE.ISO-8859-15@euro"}, {"de_DE", "de"}},
    {"language_alone", {.lang = "fr"}, {"fr"}},
    {"lc_messages_before_lang", {.lc_messages = "pt_BR.UTF-8", .lang = "de_DE.UTF-8"}, {"pt_BR", "pt"}},
    {"lc_all_before_both", {.lc_all = "fr_FR.UTF-8", .lc_messages = "pt_BR", .lang = "de_DE"}, {"fr_FR", "fr"}},
    {"empty_counts_as_unset", {.lc_all = "", .lc_messages = "", .lang = "it_IT.UTF-8"}, {"it_IT", "it"}},
    {"language_list_first", {.language = "pt_BR:fr", .lang = "de_DE.UTF-8"}, {"pt_BR", "pt", "fr"}},
    {"language_list_in_order", {.language = "de_AT:de_CH:fr", .lang = "en_US.UTF-8"},
     {"de_AT", "de", "de_CH", "fr"}},
    {"language_list_bad_entries_passed_over", {.language = "::C:x:ru", .lang = "en_US"}, {"ru"}},
    {"empty_language_list", {.language = "", .lang = "pl_PL.UTF-8"}, {"pl_PL", "pl"}},
    // gettext reads LANGUAGE only where the locale is not C.
    {"c_locale_ignores_language", {.language = "de", .lang = "C"}, {}},
    {"posix_locale", {.language = "de", .lc_all = "POSIX", .lang = "de_DE.UTF-8"}, {}},
    {"c_utf8_locale", {.language = "de", .lang = "C.UTF-8"}, {}},
    {"nothing_set", {.language = "de"}, {}},
    {"locale_naming_no_language", {.lang = "bogus"}, {}},
};

class Languages : public testing::TestWithParam<LanguagesCase> {};

TEST_P(Languages, AreChosenAsGettextChooses)
{
    EXPECT_EQ(GetParam().languages, user_languages(GetParam().env));
}

INSTANTIATE_TEST_SUITE_P(Environments, Languages, testing::ValuesIn(kLanguagesCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DescriptionFor, TakesTheFirstLanguageTheDocumentHas)
{
    // Keys are matched exactly. A reader of pt_PT and pt gets nothing from the pt_BR text, since
    // neither name equals that key.
    const std::vector<language_description> descriptions = {
        {"de", "Neue Symbole"}, {"pt_BR", "Novos \xc3\xadcones"}, {"fr", "Nouvelles ic\xc3\xb4nes"}};
    const struct {
        std::vector<std::string> languages;
        const char *text;  // null: none, the caller shows "descriptor"
    } cases[] = {
        {{"de_AT", "de"}, "Neue Symbole"},
        {{"pt_BR", "pt"}, "Novos \xc3\xadcones"},
        {{"pt_PT", "pt"}, nullptr},
        {{"it", "fr"}, "Nouvelles ic\xc3\xb4nes"},
        {{"ja_JP", "ja"}, nullptr},
        {{}, nullptr},
    };
    // The result is a pointer that may be null. "(none)" keeps a wrongly missing text a plain
    // failure, and the last message reads *text only when the pointer turned out not to be null.
    for (const auto &c : cases) {
        const std::string *text = description_for(descriptions, c.languages);
        if (c.text)
            EXPECT_EQ(c.text, text ? *text : "(none)") << c.languages.size();
        else
            EXPECT_EQ(nullptr, text) << *text;
    }
}

}  // namespace
