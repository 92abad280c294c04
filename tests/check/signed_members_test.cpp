// Members under "members-signature": their canonical text, the list that
// names them, and documents that carry them, as the publisher signs them
// and as each generation of updater verifies them.
#include "check/release_signature.h"
#include "check/signed_members.h"
#include "check/version_document.h"
#include "json_text.h"
#include "publish/release_tool.h"
#include "release_keys.h"
#include "temp_dir.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

// ---------------------------------------------------------------------------
// canonical text

struct CanonicalCase {
    // One JSON value on its own, not a whole document.
    const char *json;
    const char *text;  // nullptr: no canonical text
};

const CanonicalCase kCanonicalCases[] = {
    {R"("1.2.0")", "s5:1.2.0"},
    {R"("")", "s0:"},
    {R"("a\nb")", "s3:a\nb"},
    {R"("\u00e9")", "s2:\xc3\xa9"},
    {"12", "i12"},
    {"12.0", "i12"},        // one number, however it is written
    {"1.2e1", "i12"},
    {"-3", "i-3"},
    {"9007199254740992", "i9007199254740992"},
    {"true", "t"},
    {"false", "f"},
    {"null", "n"},
    {"[]", "a0:"},
    {R"(["1.2.0", "1.1.9"])", "a2:s5:1.2.0s5:1.1.9"},  // a list keeps its order
    {R"({"url": "u", "size": 3})", "o2:s4:sizei3s3:urls1:u"},
    {R"({"size": 3, "url": "u"})", "o2:s4:sizei3s3:urls1:u"},  // an object has none
    {R"({"a": [{"b": null}]})", "o1:s1:aa1:o1:s1:bn"},
    {"1.5", nullptr},
    {"1e300", nullptr},
    {"9007199254740994", nullptr},
    {R"({"a": 1, "a": 2})", nullptr},
    {"[[[[[[[[0]]]]]]]]", "a1:a1:a1:a1:a1:a1:a1:a1:i0"},
    {"[[[[[[[[[0]]]]]]]]]", nullptr},  // deeper than any member needs
};

TEST(CanonicalMemberText, IsOneTextPerValueAndNoneForWhatCannotMeanOneThing)
{
    for (const CanonicalCase &c : kCanonicalCases) {
        SCOPED_TRACE(c.json);
        // The parser accepts an object with a repeated name, so refusing that row is the work of
        // canonical_member_text and not of the parser.
        JsonPtr value = parse_json(c.json);
        ASSERT_TRUE(value);
        // The preset shows that a refusal leaves the caller's text alone, so nothing half-built
        // can end up in a message to be signed.
        std::string text = "untouched", why;
        EXPECT_EQ(c.text != nullptr, canonical_member_text(value.get(), &text, &why));
        if (c.text)
            EXPECT_EQ(std::string(c.text), text);
        else
            EXPECT_EQ("untouched", text) << why;
    }
}

// Texts that differ only where one value ends and the next begins would
// let a signed value be read as two others.
TEST(CanonicalMemberText, NoTwoValuesShareATextAcrossTheirBorders)
{
    // Joined without lengths, ["ab", "c"] and ["a", "bc"] would both read abc; with them they are
    // a2:s2:abs1:c and a2:s1:as2:bc. The string "s2:ab" imitates a canonical text, but its own
    // prefix makes it s5:s2:ab.
    const char *values[] = {R"(["ab", "c"])", R"(["a", "bc"])", R"(["a", "b", "c"])",
                            R"({"a": "bc"})", R"({"ab": "c"})", R"("s2:ab")", R"([12])", R"([1, 2])"};
    std::vector<std::string> texts;
    for (const char *v : values) {
        std::string text, why;
        JsonPtr value = parse_json(v);
        ASSERT_TRUE(canonical_member_text(value.get(), &text, &why)) << v;
        // Each text is compared with all earlier ones, so every pair of values is covered once.
        for (const std::string &earlier : texts)
            EXPECT_NE(earlier, text) << v;
        texts.push_back(text);
    }
}

// ---------------------------------------------------------------------------
// the list

struct ListCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char *name;
    const char *members;  // JSON members beside the list
    const char *fault;    // "" when the list reads
};

// A document without the list reads as having no fault. Names with "=" or a line feed are refused
// because the signed message writes each member as one name=value line, where such a name could be
// read in two ways. Names match in their exact case, and a name held twice is refused since it
// would be unclear which value was signed. The faults are sentence tails that the caller puts
// after the quoted member name.
const ListCase kListCases[] = {
    {"none", R"("withdrawn": ["1.0"])", ""},
    {"two", R"("signed-members": ["zeta", "withdrawn"], "withdrawn": ["1.0"], "zeta": {"n": 1})", ""},
    {"empty", R"("signed-members": [])", ""},
    {"not_a_list", R"("signed-members": "withdrawn", "withdrawn": [])", "is not a list of member names"},
    {"a_number", R"("signed-members": [1])", "holds an entry that is not a member name"},
    {"an_empty_name", R"("signed-members": [""], "": 1)", "holds an entry that is not a member name"},
    {"an_equals_sign", R"("signed-members": ["a=b"], "a=b": 1)", "holds an entry that is not a member name"},
    {"a_line_feed", R"("signed-members": ["a\nb"], "a\nb": 1)", "holds an entry that is not a member name"},
    {"itself", R"("signed-members": ["signed-members"])", "lists signed-members, which no signature can cover"},
    {"its_signature", R"("signed-members": ["members-signature"], "members-signature": "x")",
     "lists members-signature, which no signature can cover"},
    {"twice", R"("signed-members": ["w", "w"], "w": 1)", "lists w twice"},
    {"absent", R"("signed-members": ["withdrawn"])", "lists withdrawn, which the document does not hold"},
    {"other_case", R"("signed-members": ["Withdrawn"], "withdrawn": [])",
     "lists Withdrawn, which the document does not hold"},
    {"held_twice", R"("signed-members": ["w"], "w": 1, "w": 2)", "lists w, which the document holds twice"},
    {"unsignable", R"("signed-members": ["w"], "w": 0.5)",
     "lists w, which holds a number that is not a whole number of at most 2^53"},
};

class SignedMemberList : public testing::TestWithParam<ListCase> {};

TEST_P(SignedMemberList, ReadsOrSaysWhyNot)
{
    // The rows hold bare members, so the braces are added here.
    JsonPtr json = parse_json(std::string("{") + GetParam().members + "}");
    ASSERT_TRUE(json);
    std::vector<signed_member> members;
    EXPECT_EQ(GetParam().fault, read_signed_members(json.get(), &members));
    if (*GetParam().fault) {
        // Holds also where a good entry came before the bad one, as in "twice": a caller never
        // gets part of a list.
        EXPECT_TRUE(members.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedMemberList, testing::ValuesIn(kListCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The parameterised cases run under the prefix "Cases/", so this plain test belongs to a separate
// suite although the name is the same.
TEST(SignedMemberList, ThirtyTwoAreTheMost)
{
    std::string list, values;
    for (int i = 0; i < 33; ++i) {
        // The names run from m0 to m32, one more than allowed, and each gets a value, so the count
        // is the only thing wrong with the document.
        list += (i ? ", \"m" : "\"m") + std::to_string(i) + "\"";
        values += ", \"m" + std::to_string(i) + "\": " + std::to_string(i);
    }
    std::vector<signed_member> members;
    JsonPtr json = parse_json("{\"signed-members\": [" + list + "]" + values + "}");
    EXPECT_EQ("lists more than 32 members", read_signed_members(json.get(), &members));
    // Cuts the list at its last separator, which removes m32 and leaves 32 names. The value of m32
    // stays in the document: a member that is not listed is no fault.
    list = list.substr(0, list.rfind(", "));
    json = parse_json("{\"signed-members\": [" + list + "]" + values + "}");
    EXPECT_EQ("", read_signed_members(json.get(), &members));
    EXPECT_EQ(32u, members.size());
}

// ---------------------------------------------------------------------------
// documents

const KeyPair &keys()
{
    // Made once, on first use, and kept for the whole run: the publisher's private half and the
    // updater's public half must come from the same pair in every test.
    static const KeyPair pair = make_keys();
    return pair;
}

// Goes into the release request and into the reader's rules alike. It is part of the signed
// message, so both sides must hold the same text.
const char kDocumentUrl[] = "https://h/stable/version.json";

// Publishes a small package with the real release code and reads the result back as an updater
// would. The directory is declared before the package path because the path is built from it.
class MembersDocument : public testing::Test {
protected:
    ScopedTempDir dir{"signed-members"};
    std::string package = (dir / "app-1.2.3.tar").string();

    void SetUp() override { write_file(package, std::string(3000, 'p')); }

    std::string release(std::vector<release_member> members)
    {
        release_request request{package, "1.2.3", "http://h/pkg/app-1.2.3.tar", "fixes",
                                keys().private_pem};
        request.document_url = kDocumentUrl;
        request.members = std::move(members);
        release_files files;
        // A function that returns a value cannot use the ASSERT macros, so a failed release is
        // recorded here and the test goes on with whatever document there is.
        EXPECT_TRUE(prepare_release(request, &files));
        return files.document;
    }

    // "" when the document is accepted under keys (none: unsigned), else
    // the refusal's line.
    static std::string judged(const std::string &text, std::vector<std::string> keys)
    {
        document_rules rules{std::move(keys), kDocumentUrl};
        auto read = read_version_offer(text.c_str(), rules);
        // The reader returns either an offer or a refusal, and get_if yields null for an offer,
        // which becomes the empty string.
        const refusal *refused = std::get_if<refusal>(&read);
        return refused ? refused->line : "";
    }
    static std::string signed_judged(const std::string &text)
    {
        return judged(text, {keys().public_b64});
    }
};

// What an attacker can do to a document without the key: each is refused.
TEST_F(MembersDocument, TheFourthSignatureCoversEveryListedValue)
{
    // "withdrawn" and "x-later" differ in that the updater need not know the second one: listing
    // it is enough for its value to be covered.
    const std::string text = release({{"withdrawn", R"(["1.2.0", "1.1.0"])"},
                                      {"x-later", R"({"url": "http://h/x", "size": 12})"}});
    ASSERT_NE("", text);
    EXPECT_EQ("", signed_judged(text));
    const std::string kNotVerified = "version json signature does not verify.\n";
    // The edits work on the printed text, so they depend on its layout, such as the tab cJSON puts
    // after a colon.
    struct {
        const char *from, *to;
    } edits[] = {
        {R"("1.1.0")", R"("1.1.1")"},             // a value changed
        {R"("1.2.0",)", ""},                       // an item dropped
        {"\"size\":\t12", "\"size\":\t13"},     // a member this updater does not know
        {R"("x-later")", R"("x-other")"},         // the list names another member
    };
    for (const auto &e : edits) {
        std::string forged = text;
        size_t at = forged.find(e.from);
        // Stops the test when the layout has changed and an edit no longer finds its place, as
        // there would be no altered document to judge.
        ASSERT_NE(std::string::npos, at) << e.from;
        forged.replace(at, strlen(e.from), e.to);
        SCOPED_TRACE(e.from);
        // Only one occurrence of the name is changed, so the list and the document no longer
        // agree. The refusal may then come from reading the list, before any signature is checked,
        // and the test asks only that there is one.
        if (std::string(e.to) == R"("x-other")")
            EXPECT_NE("", signed_judged(forged));
        else
            EXPECT_EQ(kNotVerified, signed_judged(forged));
    }
}

TEST_F(MembersDocument, WithTheListGoneTheFourthSignatureIsNotAskedFor)
{
    // Without the list the document is what the earlier updaters read: its
    // other signatures still hold, and nothing listed can be acted on.
    const std::string text = release({{"x-later", R"(["1.2.0"])"}});
    JsonPtr json = parse_json(text);
    // Only the list goes; "members-signature" stays behind and is ignored without it.
    cJSON_DeleteItemFromObject(json.get(), "signed-members");
    // cJSON_Print allocates the text, and the caller has to give it back with cJSON_free.
    std::unique_ptr<char, decltype(&cJSON_free)> stripped(cJSON_Print(json.get()), cJSON_free);
    EXPECT_EQ("", signed_judged(stripped.get()));
    // The list without its signature is refused.
    json = parse_json(text);
    // Starts again from the full document, since the first copy has already lost its list.
    cJSON_DeleteItemFromObject(json.get(), "members-signature");
    std::unique_ptr<char, decltype(&cJSON_free)> unsigned_list(cJSON_Print(json.get()), cJSON_free);
    EXPECT_EQ("version json is not signed: it needs \"sha256\", \"size\" and \"members-signature\".\n",
              signed_judged(unsigned_list.get()));
}

// An updater that knows no signed members verifies the signatures it
// knows, over messages that leave the members out.
TEST_F(MembersDocument, EarlierUpdatersStillVerifyTheSignaturesTheyKnow)
{
    const std::string text = release({{"withdrawn", R"(["1.2.0"])"}});
    JsonPtr json = parse_json(text);
    // Only for string members the release is known to write: cJSON_GetStringValue returns null for
    // anything else, and a std::string cannot be built from that.
    auto member = [&](const char *name) {
        return std::string(cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), name)));
    };
    const std::string version = member("lastest-version"), url = member("url"),
                      sha256 = member("sha256"), index = member("index"),
                      index_sha256 = member("index-sha256"), fine = member("fine-index");
    const long long size = static_cast<long long>(cJSON_GetNumberValue(cJSON_GetObjectItem(json.get(), "size")));
    const long long index_size =
        static_cast<long long>(cJSON_GetNumberValue(cJSON_GetObjectItem(json.get(), "index-size")));
    // Extras are signed as text, so this size is written out as a whole number; cJSON holds it as
    // a double.
    const std::string fine_size = std::to_string(static_cast<long long>(
        cJSON_GetNumberValue(cJSON_GetObjectItem(json.get(), "fine-index-size"))));
    // Rebuilds by hand the terms the publisher signed. "fixes" and the document URL are those that
    // release() uses, and expires stays empty because no expiry was requested.
    release_terms terms{.version = version, .url = url, .sha256 = sha256, .size = size,
                        .expires = "", .index_url = index, .index_size = index_size,
                        .index_sha256 = index_sha256, .descriptor = "fixes",
                        .document_url = kDocumentUrl};
    EXPECT_TRUE(verify_release_signature(keys().public_b64, release_message(terms),
                                         member("signature").c_str()));
    // The extras are added only after the first signature has been checked, and they stay in the
    // terms, because the members message further down covers them as well.
    terms.extras = {{"fine-index", fine}, {"fine-index-size", fine_size}};
    EXPECT_TRUE(verify_release_signature(keys().public_b64, extended_release_message(terms),
                                         member("extras-signature").c_str()));
    // Beside the publisher's own members, as it signs them.
    ASSERT_EQ("", read_signed_members(json.get(), &terms.members));
    EXPECT_TRUE(member_is_signed(terms.members, "withdrawn"));
    EXPECT_TRUE(verify_release_signature(keys().public_b64, members_release_message(terms),
                                         member("members-signature").c_str()));
}

TEST_F(MembersDocument, AListThatCannotBeReadRefusesOnlyUnderKeys)
{
    const std::string text = release({{"withdrawn", R"(["1.2.0"])"}});
    JsonPtr json = parse_json(text);
    // A second "withdrawn" in the list makes it unreadable. Under a key the refusal names this
    // fault and not a failed signature, so the list is read first.
    cJSON_AddItemToArray(cJSON_GetObjectItem(json.get(), "signed-members"), cJSON_CreateString("withdrawn"));
    std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_Print(json.get()), cJSON_free);
    const std::string forged = printed.get();
    EXPECT_EQ("version json \"signed-members\" lists withdrawn twice.\n", signed_judged(forged));
    // Without keys nothing is verified, so a broken list is no reason to turn the document away.
    EXPECT_EQ("", judged(forged, {}));
}

// The compact index is acted on where the document is trusted as a
// whole (no keys) or its signature lists it; elsewhere, and when it cannot
// be read, one line says the chunk index serves, and the release stands.
TEST_F(MembersDocument, TheCompactIndexIsTakenOnlyWhereItIsVouchedFor)
{
    // No members are asked for, yet the document still carries a list, since the publisher lists
    // the compact index by itself.
    const std::string text = release({});
    auto offer_of = [](const std::string &doc, std::vector<std::string> keys) {
        auto read = read_version_offer(doc.c_str(), {std::move(keys), kDocumentUrl});
        const version_offer *offer = std::get_if<version_offer>(&read);
        // The streamed text is evaluated only when the check fails. That matters, because
        // std::get<refusal> would throw on an accepted document.
        EXPECT_TRUE(offer) << std::get<refusal>(read).line;
        return offer ? *offer : version_offer{};
    };
    auto printed = [](const JsonPtr &json) {
        std::unique_ptr<char, decltype(&cJSON_free)> out(cJSON_Print(json.get()), cJSON_free);
        return std::string(out.get());
    };
    // The same document is read once with a key and once without; both must yield the full set of
    // facts and no notice.
    for (const std::vector<std::string> &keys_held : {std::vector<std::string>{keys().public_b64},
                                                      std::vector<std::string>{}}) {
        const version_offer offer = offer_of(text, keys_held);
        EXPECT_EQ("http://h/pkg/app-1.2.3.tar.cindex", std::string(offer.facts.compact_index_url));
        EXPECT_EQ("http://h/pkg/app-1.2.3.tar.csections", std::string(offer.facts.compact_sections_url));
        EXPECT_GT(offer.facts.compact_index_size, 0);
        EXPECT_EQ(64u, strlen(offer.facts.compact_index_sha256));
        EXPECT_EQ("", offer.notice);
    }

    // Without the list, the document is what earlier publishers wrote plus
    // a member nothing signs.
    JsonPtr json = parse_json(text);
    // Both members have to go: a document without "members-signature" that still had the list
    // would be refused outright, and the case of an unlisted index would not be reached.
    cJSON_DeleteItemFromObject(json.get(), "signed-members");
    cJSON_DeleteItemFromObject(json.get(), "members-signature");
    const std::string unlisted = printed(json);
    version_offer offer = offer_of(unlisted, {keys().public_b64});
    EXPECT_STREQ("", offer.facts.compact_index_url);
    EXPECT_EQ("version json \"compact-index\" is not signed: the chunk index serves.\n", offer.notice);
    EXPECT_STREQ("http://h/pkg/app-1.2.3.tar.cindex", offer_of(unlisted, {}).facts.compact_index_url);

    // Another hash for it breaks the signature that lists it.
    json = parse_json(text);
    // The new hash is well formed, 64 lower-case hex digits, so the signature is the only thing
    // that can refuse it.
    cJSON_ReplaceItemInObject(cJSON_GetObjectItem(json.get(), "compact-index"), "sha256",
                              cJSON_CreateString(std::string(64, 'a').c_str()));
    EXPECT_EQ("version json signature does not verify.\n", signed_judged(printed(json)));

    // Trusted whole but unreadable: left out with its line.
    const struct {
        // "SHA" in a value is replaced below by 64 hex digits, which keeps the rows short; the
        // rows that use it fail for another reason than the hash.
        const char *name, *value, *line;
    } unreadable[] = {
        {"no_object", R"("http://h/x.cindex")", "is not an object"},
        {"size_as_text", R"({"url": "http://h/x.cindex", "size": "12", "sha256": "SHA"})", "names no size"},
        {"short_hash", R"({"url": "http://h/x.cindex", "size": 12, "sha256": "abc"})",
         "names no sha256 of 64 lower-case hex digits"},
        {"no_url", R"({"size": 12, "sha256": "SHA"})", "names no URL of at most 511 bytes"},
    };
    for (const auto &c : unreadable) {
        SCOPED_TRACE(c.name);
        std::string value = c.value;
        if (size_t at = value.find("SHA"); at != std::string::npos)
            value.replace(at, 3, std::string(64, 'b'));
        // Built from the unlisted document and read without keys, so that no signature check comes
        // first and the reader of the member itself is put to the test.
        json = parse_json(unlisted);
        cJSON_ReplaceItemInObject(json.get(), "compact-index", cJSON_Parse(value.c_str()));
        offer = offer_of(printed(json), {});
        // The fault costs only the compact index: offer_of still requires an accepted document.
        EXPECT_STREQ("", offer.facts.compact_index_url);
        EXPECT_EQ(std::string("version json \"compact-index\" ") + c.line + ": the chunk index serves.\n",
                  offer.notice);
    }
}

TEST(MembersMessage, IsExactlyTheV6Text)
{
    release_terms terms{.version = "1.2", .url = "http://h/a.tar", .sha256 = "ab", .size = 7,
                        .expires = "", .descriptor = "d\nx"};
    // Extras, descriptions and members each get lines of their own, in this order, between the
    // fixed terms and the descriptor.
    terms.extras = {{"rollout", "25%"}};
    terms.descriptions = {{"de", "D"}};
    // Given out of order on purpose: the message sorts members by name, so "withdrawn" comes
    // before "zeta" whatever order the document lists them in.
    terms.members = {{"zeta", "i1"}, {"withdrawn", "a1:s3:1.0"}};
    // These bytes are what gets signed, so any change to them invalidates signatures already made.
    // An unset index size is written as nothing, not as 0. Descriptions and the descriptor carry a
    // byte count, and "d\nx" becomes 3:d\nx, so a line feed inside them cannot pass for the start
    // of another line.
    EXPECT_EQ("upgrade release v6\nversion=1.2\nurl=http://h/a.tar\nsha256=ab\nsize=7\nexpires=\n"
              "index=\nindex_size=\nindex_sha256=\ndocument=\nextra rollout=25%\n"
              "description de=1:D\nmember withdrawn=a1:s3:1.0\nmember zeta=i1\ndescriptor=3:d\nx\n",
              members_release_message(terms));
}

TEST(ReleaseMembers, ThePublisherRefusesMembersTheUpdaterCouldNotRead)
{
    ScopedTempDir dir{"members-refused"};
    const std::string package = (dir / "app.tar").string();
    write_file(package, "package");
    // The first three rows fail by name: one the document already uses, one reserved in any case,
    // and one with "=". The other two fail by value: "[1" does not parse, and 0.5 parses but has
    // no canonical text.
    struct {
        release_member member;
        const char *line;
    } cases[] = {
        {{"url", "1"}, "cannot be used"},
        {{"Signatures", "1"}, "cannot be used"},
        {{"a=b", "1"}, "cannot be used"},
        {{"w", "[1"}, "is not a JSON value"},
        {{"w", "0.5"}, "cannot be signed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.member.name + " " + c.member.json);
        release_request request{package, "1.0", "http://h/app.tar", "d", keys().private_pem};
        request.members = {c.member};
        release_files files;
        // Capturing starts before the call and ends when the text is fetched, once per row,
        // because gtest allows only one capture of stderr at a time.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(prepare_release(request, &files));
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(c.line));
    }
}

}  // namespace
