// Documents held to a threshold of keys, attacked as one who holds a single
// key (or none) would: every trick to make one key count twice, and the
// documents of earlier releases and earlier updaters, which keep working.
#include "check/release_keys.h"
#include "check/release_signature.h"
#include "check/version_document.h"
#include "json_text.h"
#include "publish/release_tool.h"
#include "publish/sign.h"
#include "release_keys.h"
#include "temp_dir.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace {

const char kDocumentUrl[] = "https://h/stable/version.json";

const KeyPair &key(char name)
{
    static const KeyPair a = make_keys(), b = make_keys(), c = make_keys(), d = make_keys();
    return name == 'A' ? a : name == 'B' ? b : name == 'C' ? c : d;
}

// The same bytes in another text: the last character before the padding
// carries bits that decoding drops (two of a key's, four of a signature's).
std::string other_spelling(const std::string &base64)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string spelt = base64;
    const size_t last = base64.find('=') - 1;
    spelt[last] = alphabet[alphabet.find(base64[last]) ^ 1];
    return spelt;
}

std::string printed(const JsonPtr &json)
{
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(json.get()), cJSON_free);
    return text.get();
}

// The document with "signatures" set to the JSON text list.
std::string with_list(const std::string &document, const std::string &list)
{
    JsonPtr json = parse_json(document);
    cJSON_DeleteItemFromObject(json.get(), "signatures");
    cJSON_AddItemToObject(json.get(), "signatures", cJSON_Parse(list.c_str()));
    return printed(json);
}

std::string quoted_list(const std::vector<std::string> &signatures)
{
    std::string list = "[";
    for (const std::string &s : signatures)
        list += (list.size() > 1 ? ", \"" : "\"") + s + "\"";
    return list + "]";
}

std::string with_member(const std::string &document, const char *name, const std::string &value)
{
    JsonPtr json = parse_json(document);
    cJSON_ReplaceItemInObject(json.get(), name, cJSON_CreateString(value.c_str()));
    return printed(json);
}

// The name of the member whose signature covers the document.
std::string covering_name(const std::string &document)
{
    std::string name;
    read_document_claims(document.c_str(), [&](const document_claims &claims) { name = covering(claims).name; });
    return name;
}

// The covering signature's text.
std::string covering_text(const std::string &document)
{
    return string_member(document, covering_name(document).c_str());
}

// The entry `signer` adds to the document's "signatures".
std::string signature_of(const std::string &document, char signer)
{
    std::string signed_text;
    EXPECT_TRUE(sign_document("version.json", document, key(signer).private_pem, &signed_text));
    JsonPtr json = parse_json(signed_text);
    const cJSON *list = cJSON_GetObjectItem(json.get(), "signatures");
    const cJSON *last = list ? cJSON_GetArrayItem(list, cJSON_GetArraySize(list) - 1) : nullptr;
    return cJSON_IsString(last) ? last->valuestring : "";
}

class Threshold : public testing::Test {
public:
    ScopedTempDir dir{"threshold"};
    std::string package = (dir / "app-1.1.tar").string();

    void SetUp() override { write_file(package, std::string(5000, 'p')); }

    // Release `version` signed by `signer` alone, as release writes it.
    std::string release(char signer, const std::string &version = "1.1",
                        std::vector<release_member> members = {}) const
    {
        release_request request{package, version, "http://h/pkg/app-" + version + ".tar", "fixes",
                                key(signer).private_pem};
        request.document_url = kDocumentUrl;
        request.members = std::move(members);
        release_files files;
        EXPECT_TRUE(prepare_release(request, &files));
        return files.document;
    }
};

// "" when the document is accepted, else the refusal's line.
std::string judged(const std::string &text, std::vector<std::string> keys, int threshold)
{
    document_rules rules{std::move(keys), kDocumentUrl};
    rules.threshold = threshold;
    auto read = read_version_offer(text.c_str(), rules);
    const refusal *refused = std::get_if<refusal>(&read);
    if (refused)
        EXPECT_EQ("signature refused", refused->words) << refused->line;
    return refused ? refused->line : "";
}

std::vector<std::string> public_keys(const std::string &names)
{
    std::vector<std::string> keys;
    for (char name : names)
        keys.push_back(key(name).public_b64);
    return keys;
}

std::string short_by(int signers, int threshold)
{
    return "version json is signed by " + std::to_string(signers) + " of the " + std::to_string(threshold) +
           " keys release.pub asks for.\n";
}

const char kNotVerified[] = "version json signature does not verify.\n";

struct AttackCase {
    const char *name;
    std::function<std::string(const Threshold &)> document;
    std::vector<std::string> keys;
    int threshold;
    std::string line;  // "" accepted
};

void PrintTo(const AttackCase &c, std::ostream *os) { *os << c.name; }

class ThresholdCases : public Threshold, public testing::WithParamInterface<AttackCase> {};

TEST_P(ThresholdCases, KeysAreCountedNeverSignatures)
{
    const AttackCase &c = GetParam();
    const std::string text = c.document(*this);
    ASSERT_NE("", text);
    EXPECT_EQ(c.line, judged(text, c.keys, c.threshold)) << text;
}

std::string garbage_list()
{
    return R"(["", "garbage", "AAAA", ")" + encode_base64(std::string(64, '\0')) +
           R"(", 17, null, {"sig": "x"}, ["nested"]])";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThresholdCases,
    testing::Values(
        AttackCase{"two_of_three_signed_on_two_machines",
                   [](const Threshold &t) {
                       const std::string a = t.release('A');
                       return with_list(a, quoted_list({signature_of(a, 'B')}));
                   },
                   public_keys("ABC"), 2, ""},
        AttackCase{"three_of_three",
                   [](const Threshold &t) {
                       const std::string a = t.release('A');
                       return with_list(a, quoted_list({signature_of(a, 'C'), signature_of(a, 'B')}));
                   },
                   public_keys("ABC"), 3, ""},
        AttackCase{"one_key_alone", [](const Threshold &t) { return t.release('A'); }, public_keys("ABC"), 2,
                   short_by(1, 2)},
        AttackCase{"one_valid_signature_and_garbage",
                   [](const Threshold &t) {
                       const std::string a = t.release('A');
                       std::string flipped = signature_of(a, 'B');
                       flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
                       std::string list = garbage_list();
                       list.insert(1, "\"" + flipped + "\", ");
                       return with_list(a, list);
                   },
                   public_keys("ABC"), 2, short_by(1, 2)},
        // Ed25519 signs the same message the same way: a key that signs
        // again writes the same signature, or another spelling of it.
        AttackCase{"one_key_signing_again_and_again",
                   [](const Threshold &t) {
                       const std::string a = t.release('A');
                       const std::string mine = covering_text(a);
                       return with_list(a, quoted_list({mine, mine, other_spelling(mine), mine}));
                   },
                   public_keys("ABC"), 2, short_by(1, 2)},
        // Two texts of one key in the rules themselves (the key file's
        // reader refuses such a file): still one key.
        AttackCase{"one_key_under_two_spellings",
                   [](const Threshold &t) {
                       const std::string a = t.release('A');
                       return with_list(a, quoted_list({other_spelling(covering_text(a))}));
                   },
                   {key('A').public_b64, other_spelling(key('A').public_b64)}, 2, short_by(1, 2)},
        AttackCase{"one_key_listed_twice",
                   [](const Threshold &t) {
                       const std::string a = t.release('A');
                       return with_list(a, quoted_list({covering_text(a)}));
                   },
                   {key('A').public_b64, key('A').public_b64, key('B').public_b64}, 2, short_by(1, 2)},
        AttackCase{"a_key_not_listed",
                   [](const Threshold &t) {
                       const std::string a = t.release('A');
                       return with_list(a, quoted_list({signature_of(a, 'D')}));
                   },
                   public_keys("ABC"), 2, short_by(1, 2)},
        // B's own release of the same terms: its first signature, over the
        // first message, which the covering signature does not sign.
        AttackCase{"a_signature_over_the_first_message",
                   [](const Threshold &t) {
                       return with_list(t.release('A'), quoted_list({string_member(t.release('B'), "signature")}));
                   },
                   public_keys("ABC"), 2, short_by(1, 2)},
        AttackCase{"a_signature_over_the_same_message_by_another_release",
                   [](const Threshold &t) {
                       return with_list(t.release('A'), quoted_list({covering_text(t.release('B'))}));
                   },
                   public_keys("ABC"), 2, ""},
        AttackCase{"a_signature_over_another_version",
                   [](const Threshold &t) {
                       return with_list(t.release('A'), quoted_list({signature_of(t.release('A', "1.0"), 'B')}));
                   },
                   public_keys("ABC"), 2, short_by(1, 2)},
        // With members, "members-signature" covers: a signature over the
        // extras' message counts for nothing.
        AttackCase{"a_signature_over_the_extras_when_members_cover",
                   [](const Threshold &t) {
                       const std::vector<release_member> members = {{"x-later", R"({"size": 12})"}};
                       return with_list(t.release('A', "1.1", members),
                                        quoted_list({string_member(t.release('B', "1.1", members), "extras-signature")}));
                   },
                   public_keys("ABC"), 2, short_by(1, 2)},
        AttackCase{"members_signed_on_two_machines",
                   [](const Threshold &t) {
                       const std::string a = t.release('A', "1.1", {{"x-later", R"({"size": 12})"}});
                       return with_list(a, quoted_list({signature_of(a, 'B')}));
                   },
                   public_keys("ABC"), 2, ""},
        // Without the list of members an earlier signature covers: B's,
        // over everything with the members, no longer counts.
        AttackCase{"the_signed_members_taken_out",
                   [](const Threshold &t) {
                       const std::string a = t.release('A', "1.1", {{"x-later", R"({"size": 12})"}});
                       JsonPtr json = parse_json(with_list(a, quoted_list({signature_of(a, 'B')})));
                       cJSON_DeleteItemFromObject(json.get(), "signed-members");
                       cJSON_DeleteItemFromObject(json.get(), "members-signature");
                       return printed(json);
                   },
                   public_keys("ABC"), 2, short_by(1, 2)},
        AttackCase{"a_list_that_is_no_list",
                   [](const Threshold &t) {
                       const std::string a = t.release('A');
                       return with_list(a, "\"" + signature_of(a, 'B') + "\"");
                   },
                   public_keys("ABC"), 2, short_by(1, 2)},
        // Updaters count the first 32 entries, so that a document cannot
        // ask for a key's work a thousand times over.
        AttackCase{"a_signature_past_the_limit",
                   [](const Threshold &t) {
                       const std::string a = t.release('A');
                       std::vector<std::string> list(32, "garbage");
                       list.push_back(signature_of(a, 'B'));
                       return with_list(a, quoted_list(list));
                   },
                   public_keys("ABC"), 2, short_by(1, 2)},
        AttackCase{"a_signature_at_the_limit",
                   [](const Threshold &t) {
                       const std::string a = t.release('A');
                       std::vector<std::string> list(31, "garbage");
                       list.push_back(signature_of(a, 'B'));
                       return with_list(a, quoted_list(list));
                   },
                   public_keys("ABC"), 2, ""},
        // The covering member is one signature like the others: two keys
        // in the list hold where the member itself is forged.
        AttackCase{"the_list_alone_carries_two_keys",
                   [](const Threshold &t) {
                       const std::string a = t.release('A');
                       const std::string list = quoted_list({signature_of(a, 'B'), covering_text(a)});
                       return with_member(with_list(a, list), covering_name(a).c_str(), "forged");
                   },
                   public_keys("ABC"), 2, ""},
        AttackCase{"a_term_changed_after_two_signed",
                   [](const Threshold &t) {
                       const std::string a = t.release('A');
                       return with_member(with_list(a, quoted_list({signature_of(a, 'B')})), "descriptor", "other");
                   },
                   public_keys("ABC"), 2, short_by(0, 2)},
        // Without a threshold, as before: the covering signature by one
        // key, and the list only helps.
        AttackCase{"one_key_as_before", [](const Threshold &t) { return t.release('A'); }, public_keys("A"), 1, ""},
        AttackCase{"one_key_with_a_list_it_is_not_in",
                   [](const Threshold &t) {
                       const std::string a = t.release('A');
                       return with_list(a, quoted_list({signature_of(a, 'B')}));
                   },
                   public_keys("A"), 1, ""},
        AttackCase{"one_key_found_in_the_list",
                   [](const Threshold &t) {
                       const std::string a = t.release('A');
                       return with_list(a, quoted_list({signature_of(a, 'B')}));
                   },
                   public_keys("B"), 1, ""},
        AttackCase{"one_key_that_did_not_sign", [](const Threshold &t) { return t.release('A'); }, public_keys("BC"),
                   1, kNotVerified}),
    [](const auto &info) { return std::string(info.param.name); });

// An updater that predates the list checks the covering signature alone:
// signing again leaves it, and every other member, as the first key wrote
// it.
TEST_F(Threshold, SigningAgainLeavesWhatEarlierUpdatersCheck)
{
    const std::string a = release('A');
    std::string twice, thrice;
    ASSERT_TRUE(sign_document("version.json", a, key('B').private_pem, &twice));
    ASSERT_TRUE(sign_document("version.json", twice, key('C').private_pem, &thrice));
    JsonPtr before = parse_json(a), after = parse_json(thrice);
    cJSON_DeleteItemFromObject(after.get(), "signatures");
    EXPECT_TRUE(cJSON_Compare(before.get(), after.get(), true));
    std::string message;
    read_document_claims(thrice.c_str(), [&](const document_claims &claims) {
        const covering_signature covered = covering(claims);
        EXPECT_EQ(covering_name(a), covered.name);
        EXPECT_TRUE(verify_release_signature(key('A').public_b64, covered.message, covered.text));
        EXPECT_EQ(2u, claims.signatures.size());
        message = covered.message;
    });
    EXPECT_NE("", message);
    EXPECT_EQ("", judged(thrice, public_keys("ABC"), 3));
}

}  // namespace
