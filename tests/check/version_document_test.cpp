// The version document as one typed result: an offer, or a refusal whose
// console line and bar words come together, and nothing said until the
// caller says it.
#include "check/version_document.h"
#include "check/version_fetch.h"
#include "common/console.h"
#include "console_lines.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace {

const char kKey[] = "wb2aEH5tY/rUkg6Y5Om7t5kaTdpJje4uA8NXHNyvVfQ=";
// The URL the documents count as fetched from. A "document" member naming another URL is refused.
const char kHere[] = "https://h/stable/version.json";
// Right in form only: 64 lower-case hex digits, the digest of nothing used here.
const std::string kHash(64, 'a');

// The three members, then `extra` (further members as JSON text).
std::string document(const std::string &extra = "")
{
    // `extra` is pasted in as it is, and the comma is added only when there is something to
    // separate. The three fixed values are the ones the Offer tests expect back.
    return R"({"lastest-version": "1.2", "url": "https://h/app-1.2.tar", "descriptor": "fixes")" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

struct RefusalCase {
    const char *name;
    std::string text;
    document_rules rules;
    // What goes to the console, with its newline, while `words` is the short text for the bar.
    // Several lines can share the same words.
    std::string line;
    std::string words;
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

// Three sets of rules: no key, one key, and no key but with the demand that the document names its
// URL. Without a key, optional members are accepted unsigned.
const document_rules kUnsigned = {{}, kHere};
const document_rules kSigned = {{kKey}, kHere};
const document_rules kBound = {{}, kHere, true};
// All three parts a signed document needs are there, so these cases get past the "is not signed"
// refusal and reach the later checks.
const std::string kSignedFacts = R"("sha256": ")" + kHash + R"(", "size": 4, "signature": "AAAA")";

const RefusalCase kRefusals[] = {
    {"no_json", "<html>busy</html>", kUnsigned, "cJSON_Parse fail.\n", "not a version document"},
    {"no_object", "404 Not Found", kUnsigned, "version json is not an object.\n",
     "not a version document"},
    {"no_url", R"({"lastest-version": "1.2", "descriptor": "d"})", kUnsigned,
     "version json has no string \"url\".\n", "not a version document"},
    {"version_too_long",
     R"({"lastest-version": "1.2.3.4.5.6.7.8.9", "url": "u", "descriptor": "d"})", kUnsigned,
     "version json \"lastest-version\" is longer than 15 bytes.\n", "not a version document"},
    {"bad_hash", document(R"("sha256": "abc")"), kUnsigned,
     "version json \"sha256\" is not 64 lower-case hex digits.\n", "not a version document"},
    {"bad_share", document(R"("rollout": "half")"), kUnsigned,
     "version json \"rollout\" is not a share of 0% to 100%, like 25%.\n", "not a version document"},
    {"expired", document(R"("expires": "2001-01-01T00:00:00Z")"), kUnsigned,
     "version json expired on 2001-01-01T00:00:00Z.\n", "version document expired"},
    {"for_another_url", document(R"("document": "https://h/beta/version.json")"), kUnsigned,
     "version json is published for https://h/beta/version.json, not for " + std::string(kHere) +
         ".\n", "document for another URL"},
    {"bound_to_none", document(), kBound,
     "version json is bound to no URL, and release.pub asks for one.\n", "document bound to no URL"},
    {"unsigned", document(), kSigned,
     "version json is not signed: it needs \"sha256\", \"size\" and \"signature\".\n",
     "signature refused"},
    {"signature_wrong", document(kSignedFacts), kSigned, "version json signature does not verify.\n",
     "signature refused"},
    {"extra_not_signable", document(kSignedFacts + R"(, "fine-index-size": 1.5)"), kSigned,
     "version json \"fine-index-size\" is not a byte count.\n", "signature refused"},
    // The parser would keep "1.3" of "1.3\u0000-beta", and the same cut
    // in the URL or description: a NUL anywhere refuses the document.
    {"nul_in_version", R"({"lastest-version": "1.3\u0000-beta", "url": "u", "descriptor": "d"})",
     kUnsigned, "version json holds a NUL character (\\u0000).\n", "not a version document"},
    {"nul_in_description", document().replace(document().find("fixes"), 5, R"(fix\u0000es)"),
     kUnsigned, "version json holds a NUL character (\\u0000).\n", "not a version document"},
    {"escaped_control_in_version", R"({"lastest-version": "1.3\u001b", "url": "u", "descriptor": "d"})",
     kUnsigned, "version json \"lastest-version\" holds a control character.\n",
     "not a version document"},
    {"tab_in_version", "{\"lastest-version\": \"1.3\t\", \"url\": \"u\", \"descriptor\": \"d\"}",
     kUnsigned, "version json \"lastest-version\" holds a control character.\n",
     "not a version document"},
    // Nothing unreadable can have been signed.
    {"descriptions_not_signable", document(kSignedFacts + R"(, "descriptions": ["Neu"])"), kSigned,
     "version json \"descriptions\" is not an object.\n", "signature refused"},
    {"descriptions_unsigned", document(R"("descriptions": {"de": "Neu"})"), kSigned,
     "version json is not signed: it needs \"sha256\", \"size\" and \"descriptions-signature\".\n",
     "signature refused"},
    // The rules hold before the rollout's form is looked at.
    {"unsigned_before_a_bad_share", document(R"("rollout": "half")"), kSigned,
     "version json is not signed: it needs \"sha256\", \"size\" and \"extras-signature\".\n",
     "signature refused"},
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, CarriesItsLineAndItsWordsAndIsSaidOnce)
{
    const RefusalCase &c = GetParam();
    // Must exist before the read, so that anything the reader printed would be caught.
    Said said;
    const std::variant<version_offer, refusal> read = read_version_offer(c.text.c_str(), c.rules);
    ASSERT_TRUE(std::holds_alternative<refusal>(read));
    EXPECT_EQ(c.line, std::get<refusal>(read).line);
    EXPECT_EQ(c.words, std::get<refusal>(read).words);
    EXPECT_EQ("", said.text) << "the reader says nothing itself";

    // Holds old text, so that the last check can see that a refusal leaves the version alone.
    char version[16] = "OLD", url[512] = "", descriptor[256] = "";
    package_facts facts{"", -1, ""};
    // Same text and rules through the older interface: it fails with -1 and prints the line that
    // the reader only returned. As the capture was empty until now, an exact match also proves
    // that the line came once.
    EXPECT_EQ(-1, parse_upgrade_json(c.text.c_str(), version, url, descriptor, facts, c.rules));
    EXPECT_EQ(c.line, said.text);
    EXPECT_STREQ("OLD", version);
}

INSTANTIATE_TEST_SUITE_P(Documents, Refusal, testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// "\\u0000" is a backslash and the word u0000, no NUL.
TEST(Offer, AnEscapedBackslashBeforeU0000IsNoNul)
{
    const std::variant<version_offer, refusal> read = read_version_offer(
        R"({"lastest-version": "1.3\\u0000", "url": "u", "descriptor": "d"})", kUnsigned);
    // The streamed part is evaluated only when the assertion fails. Otherwise std::get<refusal>
    // would throw, since the variant holds an offer.
    ASSERT_TRUE(std::holds_alternative<version_offer>(read)) << std::get<refusal>(read).line;
    EXPECT_STREQ("1.3\\u0000", std::get<version_offer>(read).version);
}

TEST(Offer, CarriesEveryMemberAndALineOnlyForALinkLeftOut)
{
    // Every size has a different value, so that a mix-up between them shows. The "document" member
    // equals kHere and so meets kBound, and the expiry lies far ahead.
    const std::string text = document(
        R"("sha256": ")" + kHash + R"(", "size": 4, "expires": "2099-01-01T00:00:00Z",)"
        R"( "index": "https://h/app-1.2.tar.index", "index-size": 9, "index-sha256": ")" + kHash +
        R"(", "fine-index": "https://h/app-1.2.tar.fine", "fine-index-size": 7,)"
        R"( "rollout": "25%", "document": "https://h/stable/version.json")");
    // Two runs: an https link is kept without a notice, while an http link is left out with one.
    // The bad link does not refuse the document, and the other members are read as before.
    for (const auto &[notes, link, notice] :
         {std::tuple<std::string, std::string, std::string>{
              R"("https://h/notes")", "https://h/notes", ""},
          {R"("http://h/notes")", "",
           "version json \"notes\" is not an https link of at most 511 bytes: not shown.\n"}}) {
        SCOPED_TRACE(notes);
        // Drops the closing brace, adds the member and closes the object again.
        const std::string with_notes = text.substr(0, text.size() - 1) + R"(, "notes": )" + notes + "}";
        Said said;
        const std::variant<version_offer, refusal> read = read_version_offer(with_notes.c_str(), kBound);
        ASSERT_TRUE(std::holds_alternative<version_offer>(read)) << std::get<refusal>(read).line;
        const version_offer &offer = std::get<version_offer>(read);
        // The notice is only carried in the offer. It reaches the console when parse_upgrade_json
        // is called further down.
        EXPECT_EQ("", said.text);
        EXPECT_STREQ("1.2", offer.version);
        EXPECT_STREQ("https://h/app-1.2.tar", offer.url);
        EXPECT_STREQ("fixes", offer.descriptor);
        EXPECT_EQ(kHash, offer.facts.sha256);
        EXPECT_EQ(4, offer.facts.size);
        EXPECT_STREQ("2099-01-01T00:00:00Z", offer.facts.expires);
        EXPECT_STREQ("https://h/app-1.2.tar.index", offer.facts.index_url);
        EXPECT_EQ(9, offer.facts.index_size);
        EXPECT_EQ(kHash, offer.facts.index_sha256);
        EXPECT_STREQ("https://h/app-1.2.tar.fine", offer.facts.fine_index_url);
        EXPECT_EQ(7, offer.facts.fine_index_size);
        // The text "25%" is read as the number 25.
        EXPECT_EQ(25, offer.facts.rollout_percent);
        EXPECT_EQ(link, offer.facts.notes_url);
        EXPECT_EQ(notice, offer.notice);

        char version[16] = "", url[512] = "", descriptor[256] = "";
        package_facts facts{"", -1, ""};
        EXPECT_EQ(0, parse_upgrade_json(with_notes.c_str(), version, url, descriptor, facts, kBound));
        EXPECT_EQ(notice, said.text);
        EXPECT_STREQ("1.2", version);
        EXPECT_EQ(link, facts.notes_url);
    }
}

// 65 languages, one more than a document may name.
std::string too_many_languages()
{
    std::string members;
    // The keys run from "aa" over "az" and "ba" to "cm" (64 / 26 = 2, 64 % 26 = 12). All are
    // different and have two letters, so only their number can be the reason for leaving them out.
    for (int i = 0; i < 65; ++i)
        members += std::string(members.empty() ? "" : ", ") + "\"" + char('a' + i / 26) + char('a' + i % 26) +
                   "\": \"t\"";
    return "{" + members + "}";
}

// One bad entry drops all descriptions, even the good "de" beside "deutsch", but the offer stands
// and keeps its plain descriptor. That holds without a key; under kSigned, descriptions that are
// no object refuse the document.
TEST(Offer, CarriesItsDescriptionsOrLeavesOutWhatCannotBeRead)
{
    // 254 ASCII bytes and a two-byte letter: the letter does not fit.
    const std::string long_text = std::string(254, 'x') + "\u00e9 and more";
    const struct {
        std::string member;
        // Language and text in document order. Keys are brought to one form first, "pt-br" to
        // "pt_BR" and "FR" to "fr", which is why "pt-BR" and "pt_BR" count as the same language
        // twice. An empty text is kept.
        std::vector<std::pair<std::string, std::string>> read;
        std::string notice;
    } cases[] = {
        {R"({"de": "Neue Symbole", "pt-br": "Novos", "FR": "Nouvelles"})",
         {{"de", "Neue Symbole"}, {"pt_BR", "Novos"}, {"fr", "Nouvelles"}}, ""},
        {R"({"de": "zwei\nZeilen", "it": ""})", {{"de", "zwei\nZeilen"}, {"it", ""}}, ""},
        {R"({"de": ")" + long_text + R"("})", {{"de", std::string(254, 'x')}}, ""},
        {R"({})", {}, ""},
        {R"("Neue Symbole")", {}, "version json \"descriptions\" is not an object: not shown.\n"},
        {R"({"de": "Neu", "deutsch": "Neu"})", {},
         "version json \"descriptions\" names no language by its key: not shown.\n"},
        {R"({"pt-BR": "Novos", "pt_BR": "Outros"})", {},
         "version json \"descriptions\" names pt_BR twice: not shown.\n"},
        {R"({"de": 12})", {}, "version json \"descriptions\" holds a value that is not text: not shown.\n"},
        {too_many_languages(), {}, "version json \"descriptions\" names more than 64 languages: not shown.\n"},
    };
    for (const auto &c : cases) {
        // Cut to 80 bytes, as the long text and the 65 languages would flood a failure message.
        SCOPED_TRACE(c.member.substr(0, 80));
        const std::string text = document(R"("descriptions": )" + c.member);
        const std::variant<version_offer, refusal> read = read_version_offer(text.c_str(), kUnsigned);
        ASSERT_TRUE(std::holds_alternative<version_offer>(read)) << std::get<refusal>(read).line;
        const version_offer &offer = std::get<version_offer>(read);
        // Copied into pairs of strings, which compare with == and which googletest can print.
        std::vector<std::pair<std::string, std::string>> got;
        for (const language_description &d : offer.descriptions)
            got.emplace_back(d.language, d.text);
        EXPECT_EQ(c.read, got);
        EXPECT_EQ(c.notice, offer.notice);
        EXPECT_STREQ("fixes", offer.descriptor);
    }
}

// The same failure through both interfaces: the first returns the line and the bar words in
// silence, the second returns nothing and prints that line.
TEST(Fetch, AFailedFetchCarriesItsLineAndItsWords)
{
    ClosedPort nobody;
    const std::string url = nobody.url("/version.json");
    Said said;
    const std::variant<std::string, refusal> fetched = fetch_version_document(url.c_str());
    ASSERT_TRUE(std::holds_alternative<refusal>(fetched));
    EXPECT_EQ(fetch_error(CURLE_COULDNT_CONNECT), std::get<refusal>(fetched).line);
    EXPECT_EQ("no connection", std::get<refusal>(fetched).words);
    // Checked before the second call, which writes to the same capture.
    EXPECT_EQ("", said.text);

    EXPECT_EQ(std::nullopt, get_version_jsonstr_from_url(url.c_str()));
    EXPECT_EQ(fetch_error(CURLE_COULDNT_CONNECT), said.text);
}

}  // namespace
