/*
 * Checks the path of a signed version document from both ends: the publisher's code that writes
 * and signs it, and the updater's code that reads it and takes it whole or not at all. Base64 and
 * expiry times, on which both ends rest, are tested by themselves first. DocumentParse is the
 * shared base: start() sets the keys and captures the console, parse() runs the reader on a
 * pre-filled Record, and expect_outcome() compares the result. Release builds documents member by
 * member; cases sign one, alter it and expect an exact refusal line. The signed messages are
 * pinned byte for byte.
 */
#include "check/expiry.h"
#include "check/release_signature.h"
#include "check/version_document.h"
#include "common/console.h"
#include "common/settings.h"
#include "publish/release_tool.h"
#include "release_keys.h"
#include "temp_dir.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace {

// ---------------------------------------------------------------------------
// base64

struct Base64Case {
    const char *text;
    bool valid;
    // A std::string and not a char pointer, because decoded bytes may include NUL: "AAAA" stands
    // for three of them.
    std::string bytes;  // what it decodes to, when valid
};

// Accepted texts come in whole groups of four from the standard alphabet, with "=" only at the
// very end and at most twice. The empty text is refused too, although it would decode to nothing.
const Base64Case kBase64Cases[] = {
    {"Zm9v", true, "foo"},
    {"Zm9vYg==", true, "foob"},
    {"Zm9vYmE=", true, "fooba"},
    {"Zm9vYmFy", true, "foobar"},
    {"+/+/", true, "\xfb\xff\xbf"},
    {"AAAA", true, std::string(3, '\0')},
    {"", false, ""},
    {"Zm9", false, ""},           // not a multiple of four
    {"Zm9vY", false, ""},
    {"Zg", false, ""},            // padding left out
    {"Zm9-", false, ""},          // the URL-safe alphabet
    {"Zm9_", false, ""},
    {"Zm 9", false, ""},
    {"Zm9\n", false, ""},
    {"Zm\xc3\xa9", false, ""},
    {"Zg==Zm9v", false, ""},      // padding in the middle
    {"Z=9v", false, ""},
    {"Z===", false, ""},          // more padding than a group can have
    {"====", false, ""},
};

TEST(Base64, DecodesStrictBase64AndEncodesTheSame)
{
    for (const Base64Case &c : kBase64Cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
        std::string bytes;
        EXPECT_EQ(c.valid, decode_base64(c.text, &bytes));
        if (c.valid) {
            EXPECT_EQ(c.bytes, bytes);
            // Encoding has one result for given bytes, so a valid row must hold the usual
            // spelling, with the spare bits before the padding at zero.
            EXPECT_EQ(c.text, encode_base64(c.bytes));
        }
    }
}

TEST(Base64, RoundTripsEveryLengthAndByte)
{
    std::string all;
    // All 256 byte values in order, so that signed characters and NUL bytes are met as well.
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    for (size_t length = 1; length <= all.size(); ++length) {
        SCOPED_TRACE(length);
        // Takes the end of the row, so length 1 is the single byte 0xff and length 256 the whole
        // of it. The lengths pass through all three remainders of a division by three, and thus
        // all forms of padding.
        std::string bytes = all.substr(all.size() - length);
        std::string text = encode_base64(bytes);
        // Rounds up to whole groups of three bytes before multiplying, so the order matters: 4
        // bytes give (4 + 2) / 3 = 2 groups and 8 characters.
        EXPECT_EQ((length + 2) / 3 * 4, text.size());
        std::string back;
        ASSERT_TRUE(decode_base64(text, &back));
        EXPECT_EQ(bytes, back);
    }
    // Stands outside the loop because it does not round-trip: the encoder gives an empty text,
    // which the decoder refuses.
    EXPECT_EQ("", encode_base64(""));
}

// ---------------------------------------------------------------------------
// parse_upgrade_json: the package facts

const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const char kVersion[] = "1.2.3";
const char kUrl[] = "http://h/pkg/app-1.2.3.run";
const char kDescriptor[] = "fixes";
// Where the rules say the document was fetched from. A document bound by its "document" member has
// to name exactly this URL.
const char kDocumentUrl[] = "https://h/stable/version.json";

const std::string kBadSha256 = "version json \"sha256\" is not 64 lower-case hex digits.\n";
const std::string kBadSize = "version json \"size\" is not a byte count.\n";
// The same line whichever of the three members is missing, so the cases that drop one of them
// share it.
const std::string kNotSigned =
    "version json is not signed: it needs \"sha256\", \"size\" and \"signature\".\n";
const std::string kNotVerified = "version json signature does not verify.\n";
// Which signature is asked for depends on what the document carries: with an extra it is this one,
// and with descriptions the next one, even if earlier signatures are present and good.
const std::string kExtrasNotSigned = "version json is not signed: it needs \"sha256\", \"size\" "
                                     "and \"extras-signature\".\n";
const std::string kDescriptionsNotSigned = "version json is not signed: it needs \"sha256\", \"size\" "
                                           "and \"descriptions-signature\".\n";
const std::string kBadExpiry =
    "version json \"expires\" is not a UTC time like 2027-01-31T00:00:00Z.\n";

// The three string members, then `extra` (further members as JSON text).
std::string document(const std::string &extra)
{
    // Nothing is escaped, so the constants and `extra` must already be valid JSON text. An empty
    // `extra` adds no comma either, since a trailing one would not parse. The misspelt member name
    // is the one the reader looks for.
    return std::string(R"({"lastest-version": ")") + kVersion + R"(", "url": ")" + kUrl +
           R"(", "descriptor": ")" + kDescriptor + '"' + (extra.empty() ? "" : ", " + extra) +
           "}";
}

std::string upper(std::string text)
{
    // toupper is defined only for values of unsigned char and EOF, so a plain char, which may be
    // negative, is converted first.
    for (char &c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// What parse_upgrade_json writes: the three fields and the facts.
struct Record {
    // These sizes are the limits met further on: 15 bytes of version, 511 of URL and 255 of
    // descriptor, each with one byte left for the terminator.
    char version[16];
    char url[512];
    char descriptor[256];
    package_facts facts;

    // As an earlier document left them, with every byte marked, so that a
    // refused document is seen to touch nothing.
    static Record old()
    {
        Record r;
        // Every byte of the fields compared, so that a write past a text's
        // end shows too.
        memset(r.version, '#', sizeof r.version);
        memset(r.url, '#', sizeof r.url);
        memset(r.descriptor, '#', sizeof r.descriptor);
        memset(r.facts.sha256, '#', sizeof r.facts.sha256);
        // Copied over the marks, not before them. The version then holds "0.9", its terminator and
        // twelve "#", and a later write into that tail can be seen.
        strcpy(r.version, "0.9");
        strcpy(r.url, "http://old/pkg/app-0.9.run");
        strcpy(r.descriptor, "old");
        // Fills the field with 64 characters and a terminator, the length of a real hash, yet "e"
        // repeated is none that the cases use.
        strcpy(r.facts.sha256, std::string(64, 'e').c_str());
        r.facts.size = 77;
        return r;
    }
};

// Parses with `key` as the program's release key, capturing what is said.
class DocumentParse {
protected:
    std::string said;
    Record record = Record::old();
    // Set anew by start(). A test that wants another rule, such as a required binding, changes it
    // after that call.
    document_rules rules;

    // Documents are held to these keys (none: no signature needed), as if
    // fetched from kDocumentUrl.
    void start(std::vector<std::string> keys)
    {
        // Assigns the whole struct, so a member not named here goes back to its default. The
        // captured text is not cleared, which is why a test that parses more than once does so
        // itself.
        rules = {std::move(keys), kDocumentUrl};
        console_capture = &said;
    }
    // The capture is a global pointing into the fixture; it has to be cleared before the fixture
    // goes.
    void finish() { console_capture = nullptr; }

    int parse(const std::string &text)
    {
        // Passes the record's own arrays, so what the reader writes, or leaves alone, can be
        // compared afterwards. The result is 0 for a document taken and -1 for one refused.
        return parse_upgrade_json(text.c_str(), record.version, record.url, record.descriptor,
                                  record.facts, rules);
    }

    // What parse() must have done: all of the document, or nothing.
    void expect_outcome(int result, const std::string &line, const std::string &sha256 = "",
                        long long size = -1)
    {
        // The console text is compared in both outcomes: an accepted document has to be silent,
        // and a refused one gives its one line and no more.
        EXPECT_EQ(line, said);
        if (result == 0) {
            // A taken document always has the three constants here, because the cases that change
            // one of those members are refused. Tests with other texts compare the record
            // themselves.
            EXPECT_STREQ(kVersion, record.version);
            EXPECT_STREQ(kUrl, record.url);
            EXPECT_STREQ(kDescriptor, record.descriptor);
            EXPECT_EQ(sha256, record.facts.sha256);
            EXPECT_EQ(size, record.facts.size);
        } else {
            Record old = Record::old();
            // Compares the full arrays and not just the texts. A reader that copied the version
            // and then refused the size would be caught, as would one that wrote only past the
            // terminator.
            EXPECT_EQ(0, memcmp(old.version, record.version, sizeof old.version));
            EXPECT_EQ(0, memcmp(old.url, record.url, sizeof old.url));
            EXPECT_EQ(0, memcmp(old.descriptor, record.descriptor, sizeof old.descriptor));
            EXPECT_EQ(0, memcmp(old.facts.sha256, record.facts.sha256, sizeof old.facts.sha256));
            EXPECT_EQ(old.facts.size, record.facts.size);
        }
    }
};

struct FactsCase {
    const char *name;
    std::string extra;  // members after the three strings
    int result;
    std::string said;
    std::string sha256 = "";  // the facts after an accepted document
    // -1 says that the document gave no size, which is not the same as the row with "size": 0.
    long long size = -1;
};

void PrintTo(const FactsCase &c, std::ostream *os)
{
    *os << c.name;
}

// These documents are read without a key, so hash and size are optional and "signature": "AAAA"
// goes unchecked; form and expiry still count. The size is a JSON number held as a double: up to
// 2^53 = 9007199254740992 whole numbers are exact, and the refused 9007199254740994 is the next
// one a double can hold. 1e3 is simply 1000, and member names match in any case.
const FactsCase kFactsCases[] = {
    {"plain_three_members", "", 0, "", "", -1},
    {"all_six_members",
     R"("sha256": ")" + kHash + R"(", "size": 1000, "signature": "AAAA")", 0, "", kHash, 1000},
    {"hash_alone", R"("sha256": ")" + kHash + '"', 0, "", kHash, -1},
    {"size_alone", R"("size": 1000)", 0, "", "", 1000},
    {"names_in_capitals", R"("SHA256": ")" + kHash + R"(", "Size": 1000)", 0, "", kHash, 1000},
    {"size_zero", R"("size": 0)", 0, "", "", 0},
    {"size_with_exponent", R"("size": 1e3)", 0, "", "", 1000},
    {"size_of_2_to_53", R"("size": 9007199254740992)", 0, "", "", 9007199254740992LL},
    {"hash_upper_case", R"("sha256": ")" + upper(kHash) + '"', -1, kBadSha256},
    {"hash_of_63", R"("sha256": ")" + kHash.substr(1) + '"', -1, kBadSha256},
    {"hash_of_65", R"("sha256": ")" + kHash + "0\"", -1, kBadSha256},
    {"hash_not_hex", R"("sha256": ")" + kHash.substr(1) + "g\"", -1, kBadSha256},
    {"hash_empty", R"("sha256": "")", -1, kBadSha256},
    {"hash_is_number", R"("sha256": 12)", -1, kBadSha256},
    {"size_negative", R"("size": -1)", -1, kBadSize},
    {"size_fractional", R"("size": 1000.5)", -1, kBadSize},
    {"size_is_string", R"("size": "1000")", -1, kBadSize},
    {"size_is_null", R"("size": null)", -1, kBadSize},
    {"size_above_2_to_53", R"("size": 9007199254740994)", -1, kBadSize},
    {"size_huge", R"("size": 1e300)", -1, kBadSize},
    {"expires_later", R"("expires": "2099-12-31T23:59:59Z")", 0, "", "", -1},
    {"expired", R"("expires": "2001-02-03T04:05:06Z")", -1,
     "version json expired on 2001-02-03T04:05:06Z.\n"},
    {"expires_not_a_time", R"("expires": "next week")", -1, kBadExpiry},
    {"expires_is_number", R"("expires": 1801440000)", -1, kBadExpiry},
    // A fault in one member refuses the whole document.
    {"good_hash_bad_size", R"("sha256": ")" + kHash + R"(", "size": -5)", -1, kBadSize},
};

// ---------------------------------------------------------------------------
// expiry times

TEST(Expiry, OnlyOneSpellingOfARealUtcTimeIsRead)
{
    // The calendar is checked and not only the shape: 2028 has a 29 February and 2027 does not.
    // The second row can be worked out by hand: 20849 days after 1970-01-01, times 86400 seconds,
    // is 1801353600.
    struct {
        const char *text;
        bool valid;
        time_t when;
    } cases[] = {
        {"1970-01-01T00:00:00Z", true, 0},
        {"2027-01-31T00:00:00Z", true, 1801353600},
        {"2028-02-29T23:59:59Z", true, 1835481599},
        {"2027-02-29T00:00:00Z", false, 0},  // no leap year
        {"2027-13-01T00:00:00Z", false, 0},
        {"2027-01-31T24:00:00Z", false, 0},
        {"2027-01-31T00:60:00Z", false, 0},
        {"2027-01-31T00:00:00", false, 0},   // no zone
        {"2027-01-31T00:00:00+00:00", false, 0},
        {"2027-01-31 00:00:00Z", false, 0},
        {"2027-1-31T00:00:00Z", false, 0},
        {"2027-01-31t00:00:00z", false, 0},
        {"1969-12-31T23:59:59Z", false, 0},
        {"+027-01-31T00:00:00Z", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Set to something no row expects, so that a reader which reports success without writing
        // the time fails the comparison.
        time_t when = 12345;
        EXPECT_EQ(c.valid, parse_expiry(c.text, &when));
        if (c.valid) {
            EXPECT_EQ(c.when, when);
            // Formatting gives back the very text that was read. That holds because a time has
            // only one accepted spelling.
            EXPECT_EQ(c.text, format_expiry(when));
        }
    }
}

// An expiry passes at its very second, by the clock in force.
TEST(Expiry, PassesAtItsSecondByTheClockInForce)
{
    settings_scope keep;
    // The rows step from one second before this time to one second after it. Equality already
    // counts as passed, so the last second in which a document is good is the one before.
    const time_t at = 1801353600;  // 2027-01-31T00:00:00Z
    struct {
        const char *expires;
        time_t clock;
        bool passed;
    } cases[] = {
        {"2027-01-31T00:00:00Z", at - 1, false},
        {"2027-01-31T00:00:00Z", at, true},
        {"2027-01-31T00:00:00Z", at + 1, true},
        {"", at, false},  // none: it never expires
        {"next week", at, false},
    };
    // The last two rows show what has_passed does with texts that are no time: it says no.
    // Refusing "next week" is left to the document reader, which reports it as a malformed expiry.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.expires) + " at " + std::to_string(c.clock));
        // A fixed time other than 0 replaces the system clock for both functions below, so the
        // rows do not depend on the day the tests run.
        settings.fixed_time = c.clock;
        EXPECT_EQ(c.clock, expiry_clock());
        EXPECT_EQ(c.passed, has_passed(c.expires));
    }
    settings.fixed_time = 0;
    // The three are initialised from left to right, so the clock under test is read between two
    // readings of the system's. Comparing for equality instead would fail whenever a second ticks
    // over.
    const time_t before = time(nullptr), now = expiry_clock(), after = time(nullptr);
    EXPECT_TRUE(before <= now && now <= after) << "unset, it is the system clock";
}

class PackageFacts : public DocumentParse, public testing::TestWithParam<FactsCase> {
protected:
    // No keys, so a document without a signature may be taken and each row tests the facts alone.
    void SetUp() override { start({}); }
    void TearDown() override { finish(); }
};

TEST_P(PackageFacts, AreReadOrRefuseTheDocument)
{
    const FactsCase &c = GetParam();
    EXPECT_EQ(c.result, parse(document(c.extra)));
    // The row's hash and size are looked at only for a result of 0; after a refusal the old record
    // is what counts.
    expect_outcome(c.result, c.said, c.sha256, c.size);
}

INSTANTIATE_TEST_SUITE_P(Documents, PackageFacts, testing::ValuesIn(kFactsCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// parse_upgrade_json under a release key

// The publisher's key, and one that belongs to somebody else.
const KeyPair &keys()
{
    // One pair for the whole run: the fixtures list its public half while the cases sign with its
    // private half, so both have to come from the same call.
    static const KeyPair pair = make_keys();
    return pair;
}
const KeyPair &other_keys()
{
    // A proper pair in its own right. A signature made with it is well formed, and only the list
    // of keys can tell it from the publisher's.
    static const KeyPair pair = make_keys();
    return pair;
}

// A signed document, member by member; an empty optional leaves it out.
struct Release {
    // The defaults form a complete document whose signature is still to be made. Nothing on disk
    // matches the hash or the size of 4, since reading a document does not open the package.
    std::string version = kVersion;
    std::string url = kUrl;
    std::string descriptor = kDescriptor;
    std::optional<std::string> sha256 = kHash;
    std::optional<long long> size = 4;
    std::optional<std::string> expires;
    std::optional<std::string> document;
    std::optional<std::string> signature;
    // Members only newer updaters act on, and the signature that covers them.
    std::optional<std::string> rollout;
    std::optional<std::string> notes;
    // Sorted by key, so terms() hands the descriptions over as "de", then "fr". The signed message
    // does not depend on that, as it sorts them itself.
    std::map<std::string, std::string> descriptions;  // by the document's key; none when empty
    std::optional<std::string> extras_signature;
    std::optional<std::string> descriptions_signature;

    // Hash and size are read without a test, so both must be set whenever something is signed; the
    // cases that drop them do so afterwards. The version, expiry and document URL are views into
    // this object or the caller's text, so the terms must be used before those change or go away.
    // `as_version` signs for another version while the document keeps its own.
    release_terms terms(const char *as_version = nullptr) const
    {
        release_terms terms = {.version = as_version ? std::string_view(as_version) : std::string_view(version),
                               .url = url,
                               .sha256 = *sha256,
                               .size = *size,
                               .expires = expires ? std::string_view(*expires) : "",
                               .descriptor = descriptor,
                               .document_url = document ? std::string_view(*document) : ""};
        // Extras are added in a fixed order that is not alphabetical. The message sorts them by
        // name, so the order here has no effect on a signature.
        if (rollout)
            terms.extras.push_back({"rollout", *rollout});
        if (notes)
            terms.extras.push_back({"notes", *notes});
        for (const auto &[key, text] : descriptions)
            terms.descriptions.push_back({key, text});
        return terms;
    }

    // Covers the first message only, which has no line for an extra or a description. A case that
    // adds one of those needs sign_all() to be accepted.
    std::string sign_with(const KeyPair &pair, const char *as_version = nullptr) const
    {
        return sign_release(pair.private_pem, release_message(terms(as_version)));
    }

    // Every signature, as a publisher writes them for a release with extras
    // and descriptions.
    void sign_all(const KeyPair &pair)
    {
        // To be called once the members are final: each signature covers the values of this
        // moment, and a later change to one of them is what the cases use to break it.
        signature = sign_with(pair);
        extras_signature = sign_release(pair.private_pem, extended_release_message(terms()));
        // Left unset without descriptions. A case that adds one afterwards thus yields a document
        // with no third signature at all, which is a different refusal from one that does not
        // verify.
        if (!descriptions.empty())
            descriptions_signature = sign_release(pair.private_pem, described_release_message(terms()));
    }

    std::string json() const
    {
        // The owner of the whole tree. Members added below, the nested object of descriptions
        // included, belong to it and are freed with it.
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_CreateObject(), cJSON_Delete);
        cJSON_AddStringToObject(doc.get(), "lastest-version", version.c_str());
        cJSON_AddStringToObject(doc.get(), "url", url.c_str());
        cJSON_AddStringToObject(doc.get(), "descriptor", descriptor.c_str());
        if (document)
            cJSON_AddStringToObject(doc.get(), "document", document->c_str());
        // An unset optional leaves the member out altogether, not as null or as an empty text. The
        // cases about missing members rely on the difference.
        if (sha256)
            cJSON_AddStringToObject(doc.get(), "sha256", sha256->c_str());
        // cJSON keeps numbers as doubles. The sizes used here are tiny, so the conversion is
        // exact.
        if (size)
            cJSON_AddNumberToObject(doc.get(), "size", static_cast<double>(*size));
        if (expires)
            cJSON_AddStringToObject(doc.get(), "expires", expires->c_str());
        if (signature)
            cJSON_AddStringToObject(doc.get(), "signature", signature->c_str());
        if (rollout)
            cJSON_AddStringToObject(doc.get(), "rollout", rollout->c_str());
        if (notes)
            cJSON_AddStringToObject(doc.get(), "notes", notes->c_str());
        if (!descriptions.empty()) {
            // A pointer into the tree, not a second owner, so it must not be deleted here.
            cJSON *object = cJSON_AddObjectToObject(doc.get(), "descriptions");
            for (const auto &[key, text] : descriptions)
                cJSON_AddStringToObject(object, key.c_str(), text.c_str());
        }
        if (extras_signature)
            cJSON_AddStringToObject(doc.get(), "extras-signature", extras_signature->c_str());
        if (descriptions_signature)
            cJSON_AddStringToObject(doc.get(), "descriptions-signature", descriptions_signature->c_str());
        // cJSON_Print returns a buffer that the caller has to free with cJSON's own function. The
        // return statement copies it into a string before that happens.
        std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(doc.get()), cJSON_free);
        return text.get();
    }
};

// Another hex digit at `at`: one byte of the hash changes, and it stays hex.
void flip_hex_digit(std::string &hex, size_t at)
{
    // "0" becomes "1" and any other digit becomes "0", so the result always differs from the old
    // digit. The position has to lie inside the text.
    hex[at] = hex[at] == '0' ? '1' : '0';
}

// The base64 signature with one bit of its byte `at` inverted.
std::string flip_signature_byte(const std::string &signature, size_t at)
{
    // Works on the decoded bytes, because changing a character of the text might touch only the
    // spare bits before the padding and leave the signature as it was.
    std::string bytes;
    EXPECT_TRUE(decode_base64(signature, &bytes));
    // An Ed25519 signature is 64 bytes, so `at` must stay below that. The case uses 40, which lies
    // in the second half, the scalar S, so the text remains a signature of the right length.
    bytes[at] ^= 0x01;
    return encode_base64(bytes);
}

struct SignedCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They reach
    // the keys through keys() and other_keys().
    void (*tamper)(Release &);  // applied after signing
    std::string said;            // "" when the document is accepted
    bool binding_required = false;  // the key file asks for bound documents
};

void PrintTo(const SignedCase &c, std::ostream *os)
{
    *os << c.name;
}

// A release arrives here with a good first signature. A lambda that only changes a member leaves
// that signature stale and gets the line about verification. One that signs again afterwards has a
// signature that holds, so another rule, such as the expiry, the URL or a control character, has
// to be what refuses it.
const SignedCase kSignedCases[] = {
    {"correctly_signed", [](Release &) {}, ""},
    {"hash_byte_flipped", [](Release &r) { flip_hex_digit(*r.sha256, 17); }, kNotVerified},
    {"size_changed", [](Release &r) { *r.size += 1; }, kNotVerified},
    {"version_changed", [](Release &r) { r.version = "1.2.4"; }, kNotVerified},
    {"signature_byte_flipped",
     [](Release &r) { r.signature = flip_signature_byte(*r.signature, 40); }, kNotVerified},
    {"signed_by_another_key", [](Release &r) { r.signature = r.sign_with(other_keys()); },
     kNotVerified},
    {"signed_for_another_version",
     [](Release &r) { r.signature = r.sign_with(keys(), "1.2.2"); }, kNotVerified},
    {"signature_not_base64", [](Release &r) { r.signature = "not a signature"; }, kNotVerified},
    // The URL also names the file the package is saved as.
    {"url_file_name_changed",
     [](Release &r) { r.url = "http://h/pkg/config.ini"; }, kNotVerified},
    {"url_host_changed", [](Release &r) { r.url = "http://evil/pkg/app-1.2.3.run"; },
     kNotVerified},
    {"expiry_added", [](Release &r) { r.expires = "2099-01-01T00:00:00Z"; }, kNotVerified},
    {"expiry_removed",
     [](Release &r) {
         // Sign with the member, then take it out: the signature is the publisher's own, but the
         // document no longer says what was signed. Without an expiry in the signed text, an old
         // release could be kept alive this way.
         r.expires = "2099-01-01T00:00:00Z";
         r.signature = r.sign_with(keys());
         r.expires.reset();
     },
     kNotVerified},
    {"expiry_postponed",
     [](Release &r) {
         // The signed time has long passed and the document shows a later one. The refusal is
         // about the signature and not the expiry, because the time the document shows lies in the
         // future.
         r.expires = "2001-01-01T00:00:00Z";
         r.signature = r.sign_with(keys());
         r.expires = "2099-01-01T00:00:00Z";
     },
     kNotVerified},
    {"signed_with_a_future_expiry",
     [](Release &r) {
         r.expires = "2099-01-01T00:00:00Z";
         r.signature = r.sign_with(keys());
     },
     ""},
    {"signed_but_expired",
     [](Release &r) {
         r.expires = "2001-02-03T04:05:06Z";
         // Signed again so that the signature is good. Otherwise the case could not show that a
         // genuine but outdated release is refused for its age.
         r.signature = r.sign_with(keys());
     },
     "version json expired on 2001-02-03T04:05:06Z.\n"},
    // What the window shows: a man in the middle's own words under a
    // signed release.
    {"descriptor_changed",
     [](Release &r) { r.descriptor = "CRITICAL: re-enter your licence key at http://evil.example/"; },
     kNotVerified},
    {"descriptor_cut_short", [](Release &r) { r.descriptor = "fix"; }, kNotVerified},
    {"descriptor_line_added", [](Release &r) { r.descriptor += "\nre-enter your licence key"; },
     kNotVerified},
    // Where the document belongs: one signed for another channel, or with
    // the binding taken off or put on, is refused.
    {"bound_to_this_url",
     [](Release &r) {
         r.document = kDocumentUrl;
         r.signature = r.sign_with(keys());
     },
     ""},
    {"bound_to_another_url",
     [](Release &r) {
         r.document = "https://h/beta/version.json";
         // The signature is valid for the other channel, so only the comparison with the URL the
         // document came from can refuse it.
         r.signature = r.sign_with(keys());
     },
     "version json is published for https://h/beta/version.json, not for " +
         std::string(kDocumentUrl) + ".\n"},
    {"binding_removed",
     [](Release &r) {
         r.document = kDocumentUrl;
         r.signature = r.sign_with(keys());
         r.document.reset();
     },
     kNotVerified},
    {"binding_added", [](Release &r) { r.document = kDocumentUrl; }, kNotVerified},
    // A key file that asks for bound documents refuses one bound to none,
    // which is what every earlier release wrote; without it, that one
    // still holds, as it always did.
    {"bound_where_the_key_file_asks",
     [](Release &r) {
         r.document = kDocumentUrl;
         // The same document as in "bound_to_this_url", now with the key file insisting on a
         // binding: the stricter rule must not refuse what already satisfies it.
         r.signature = r.sign_with(keys());
     },
     "", true},
    {"unbound_where_the_key_file_asks", [](Release &) {},
     "version json is bound to no URL, and release.pub asks for one.\n", true},
    // The attack: a pre-release signed for the beta channel, whose version
    // sorts after the stable release's, served at the stable URL.
    {"pre_release_for_another_channel_where_the_key_file_asks",
     [](Release &r) {
         r.version = "1.2.3-rc1";
         r.document = "https://h/beta/version.json";
         // Signed by the right key for the beta URL. The line names both URLs, the one that was
         // signed and the one it was served from.
         r.signature = r.sign_with(keys());
     },
     "version json is published for https://h/beta/version.json, not for " + std::string(kDocumentUrl) +
         ".\n",
     true},
    {"binding_with_a_line_feed",
     [](Release &r) {
         // The text after the line feed would read as a further "size=4" line of the message. It
         // is refused for its form even though the signature covers it.
         r.document = std::string(kDocumentUrl) + "\nsize=4";
         r.signature = r.sign_with(keys());
     },
     "version json \"document\" is not a URL of at most 255 bytes.\n"},
    {"signed_v2_message",
     [](Release &r) {
         // The right key over an older form of the message, one that has no line for the
         // document's URL or the descriptor. Taking it would leave those two members open to
         // change.
         r.signature = sign_release(keys().private_pem,
                                    "upgrade release v2\nversion=1.2.3\nurl=" + std::string(kUrl) +
                                        "\nsha256=" + kHash + "\nsize=4\nexpires=\nindex=\nindex_size=\n"
                                        "index_sha256=\n");
     },
     kNotVerified},
    {"signed_v1_message",
     [](Release &r) {
         // The oldest form covers only version, hash and size. Its facts match the document, yet
         // it must not stand in for the current message.
         r.signature = sign_release(keys().private_pem, "upgrade release v1\nversion=1.2.3\nsha256=" +
                                                            kHash + "\nsize=4\n");
     },
     kNotVerified},
    // A line feed in the version could carry a forged line of the message;
    // no version holds one, signed or not.
    {"control_character_in_version",
     [](Release &r) {
         r.version = "1.2\nurl=x";
         // Signed with the line feed in place, so it is the form of the version that refuses the
         // document and not a broken signature.
         r.signature = r.sign_with(keys());
     },
     "version json \"lastest-version\" holds a control character.\n"},
    // Members that earlier updaters ignore are covered by a second
    // signature: with them, that one is the one checked.
    {"extras_signed",
     [](Release &r) {
         r.rollout = "25%";
         r.notes = "https://h/notes/1.2.3.html";
         // All signatures are present here. Since there are extras but no descriptions, the second
         // one is what the reader relies on.
         r.sign_all(keys());
     },
     ""},
    {"extras_changed_after_signing",
     [](Release &r) {
         r.notes = "https://h/notes/1.2.3.html";
         r.sign_all(keys());
         r.notes = "https://evil.example/notes";
     },
     kNotVerified},
    {"extra_added_under_the_first_signature", [](Release &r) { r.rollout = "100%"; },
     kExtrasNotSigned},
    {"extra_removed_from_the_second_signature",
     [](Release &r) {
         r.rollout = "5%";
         r.notes = "https://h/notes/1.2.3.html";
         r.sign_all(keys());
         // One extra remains, so the second signature is still the one consulted, and its message
         // lacks the line that was signed for the rollout.
         r.rollout.reset();
     },
     kNotVerified},
    {"first_signature_given_as_the_second",
     [](Release &r) {
         r.rollout = "5%";
         // A genuine signature by the right key, but over the first message. The second opens with
         // another version line and lists the extra, so the two cannot be exchanged.
         r.extras_signature = r.sign_with(keys());
     },
     kNotVerified},
    {"second_signature_by_another_key",
     [](Release &r) {
         r.rollout = "5%";
         r.sign_all(other_keys());
         // Puts a good first signature back, which leaves only the second one foreign. The
         // document is refused all the same: there is no falling back to the first once extras are
         // present.
         r.signature = r.sign_with(keys());
     },
     kNotVerified},
    {"extra_with_a_line_feed",
     [](Release &r) {
         r.notes = "https://h/notes\nsize=5";
         // Each signature holds, so the refusal comes from the rule that an extra is one line. A
         // line feed would otherwise let "size=5" pass as a line of its own.
         r.sign_all(keys());
     },
     "version json \"notes\" is not a line of text or a byte count.\n"},
    // The descriptions in further languages are what the window shows too:
    // under the third signature, whole, whatever they hold.
    {"descriptions_signed",
     [](Release &r) {
         // Unlike an extra, a description may hold line feeds, because it is signed with its
         // length in front. The hyphen in "pt-BR" goes into the signed terms and the document
         // alike.
         r.descriptions = {{"de", "Neue Symbole\nund Fehler behoben"}, {"pt-BR", "Novos \u00edcones"}};
         r.sign_all(keys());
     },
     ""},
    {"description_changed_after_signing",
     [](Release &r) {
         r.descriptions = {{"de", "Neue Symbole"}};
         r.sign_all(keys());
         r.descriptions["de"] = "Geben Sie Ihren Lizenzschl\u00fcssel auf http://evil.example/ ein";
     },
     kNotVerified},
    {"description_moved_to_another_language",
     [](Release &r) {
         r.descriptions = {{"de", "Neue Symbole"}};
         r.sign_all(keys());
         // The text is unchanged and only its key differs. The key is part of the signed line, so
         // German words cannot be passed off as the French description.
         r.descriptions = {{"fr", "Neue Symbole"}};
     },
     kNotVerified},
    {"description_added_after_signing",
     [](Release &r) {
         r.descriptions = {{"de", "Neue Symbole"}};
         r.sign_all(keys());
         r.descriptions["fr"] = "Nouvelles ic\u00f4nes";
     },
     kNotVerified},
    {"description_removed_from_the_third_signature",
     [](Release &r) {
         r.rollout = "50%";
         r.descriptions = {{"de", "Neue Symbole"}, {"fr", "Nouvelles ic\u00f4nes"}};
         r.sign_all(keys());
         // One description is left, so the third signature is still asked for, and it covers two.
         // Dropping a language is caught just as adding one is.
         r.descriptions.erase("fr");
     },
     kNotVerified},
    {"description_added_under_the_first_signature",
     [](Release &r) { r.descriptions = {{"de", "Neue Symbole"}}; }, kDescriptionsNotSigned},
    {"description_added_under_the_second_signature",
     [](Release &r) {
         r.rollout = "50%";
         // Called while there are no descriptions, so it writes two signatures and leaves the
         // third out. The text added next is then missing its signature, which is reported as
         // such.
         r.sign_all(keys());
         r.descriptions = {{"de", "Neue Symbole"}};
     },
     kDescriptionsNotSigned},
    {"sha256_missing", [](Release &r) { r.sha256.reset(); }, kNotSigned},
    {"size_missing", [](Release &r) { r.size.reset(); }, kNotSigned},
    {"signature_missing", [](Release &r) { r.signature.reset(); }, kNotSigned},
};

class SignedDocument : public DocumentParse, public testing::TestWithParam<SignedCase> {
protected:
    // The reader knows the publisher's key alone, so a document signed with other_keys() has to
    // fail.
    void SetUp() override { start({keys().public_b64}); }
    void TearDown() override { finish(); }
};

TEST_P(SignedDocument, IsAcceptedOnlyWhenTheSignatureHolds)
{
    const SignedCase &c = GetParam();
    Release release;
    // Signed before the case gets its hands on it; the lambda then decides whether that signature
    // stays, goes or is replaced.
    release.signature = release.sign_with(keys());
    c.tamper(release);
    // Has to come after SetUp(), whose start() puts the rules back to their defaults, and before
    // the document is parsed.
    rules.binding_required = c.binding_required;
    int result = c.said.empty() ? 0 : -1;
    EXPECT_EQ(result, parse(release.json()));
    expect_outcome(result, c.said, kHash, 4);
    if (result == 0) {
        // The expiry is not among the things expect_outcome() compares, so it is checked here; a
        // release without one must leave it empty.
        EXPECT_EQ(release.expires.value_or(""), record.facts.expires);
    } else if (c.binding_required) {
        // Reads the same document once more through the function that returns the refusal, to see
        // the short words beside the console line. In the table, rows that require a binding fail
        // only for the binding itself, so the presence of a document URL decides which words are
        // right.
        const std::variant<version_offer, refusal> read = read_version_offer(release.json().c_str(), rules);
        ASSERT_TRUE(std::holds_alternative<refusal>(read));
        EXPECT_EQ(release.document ? "document for another URL" : "document bound to no URL",
                  std::get<refusal>(read).words);
    }
}

INSTANTIATE_TEST_SUITE_P(Documents, SignedDocument, testing::ValuesIn(kSignedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Every published signature rests on these bytes: a change to them is a
// new message version, never a quiet edit.
TEST(ReleaseMessage, IsExactlyTheV3Text)
{
    // The descriptor comes last with its length in bytes: "two\nlines\n" is 3 + 1 + 5 + 1 = 10.
    // Its line feeds cannot be taken for the start of a further member, because the count says
    // where the text ends.
    EXPECT_EQ("upgrade release v3\nversion=1.2.3\nurl=https://h/app-1.2.3.tar\nsha256=" + kHash +
                  "\nsize=4\nexpires=2099-01-01T00:00:00Z\nindex=https://h/app-1.2.3.tar.index\n"
                  "index_size=127\nindex_sha256=" + kHash +
                  "\ndocument=https://h/stable/version.json\ndescriptor=10:two\nlines\n\n",
              release_message({.version = "1.2.3", .url = "https://h/app-1.2.3.tar", .sha256 = kHash,
                               .size = 4, .expires = "2099-01-01T00:00:00Z",
                               .index_url = "https://h/app-1.2.3.tar.index", .index_size = 127,
                               .index_sha256 = kHash, .descriptor = "two\nlines\n",
                               .document_url = "https://h/stable/version.json"}));
    // Without an index its size is written as nothing, whereas a package of size 0 is written as
    // "0". Unset members keep their line, so the message has the same lines for each release.
    EXPECT_EQ("upgrade release v3\nversion=1\nurl=u\nsha256=\nsize=0\nexpires=\nindex=\nindex_size=\n"
              "index_sha256=\ndocument=\ndescriptor=0:\n",
              release_message({.version = "1", .url = "u", .sha256 = "", .size = 0, .expires = ""}));
}

// The second message: the first one's terms, then every extra by name
// whatever the order given, then the description.
TEST(ReleaseMessage, ExtendedIsExactlyTheV4Text)
{
    // The extras go in as rollout, notes and come out as notes, rollout. The sorted order lets
    // publisher and reader build the same bytes whatever order the document lists them in. "d\n"
    // counts as 2.
    EXPECT_EQ("upgrade release v4\nversion=1\nurl=u\nsha256=\nsize=0\nexpires=\nindex=\n"
              "index_size=\nindex_sha256=\ndocument=\nextra notes=https://h/n\n"
              "extra rollout=25%\ndescriptor=2:d\n\n",
              extended_release_message({.version = "1", .url = "u", .sha256 = "", .size = 0,
                                        .expires = "", .descriptor = "d\n",
                                        .extras = {{"rollout", "25%"}, {"notes", "https://h/n"}}}));
    // The descriptions are not in it: updaters that predate them verify it.
    EXPECT_EQ("upgrade release v4\nversion=1\nurl=u\nsha256=\nsize=0\nexpires=\nindex=\n"
              "index_size=\nindex_sha256=\ndocument=\nextra rollout=25%\ndescriptor=1:d\n",
              extended_release_message({.version = "1", .url = "u", .sha256 = "", .size = 0,
                                        .expires = "", .descriptor = "d",
                                        .extras = {{"rollout", "25%"}},
                                        .descriptions = {{"pt_BR", "x"}, {"de", "zwei\nZeilen"}}}));
}

// The third message: the second one's terms, then every description by its
// key whatever the order given, each counted.
TEST(ReleaseMessage, DescribedIsExactlyTheV5Text)
{
    // The pair goes in with pt_BR first and comes out with de first. "zwei\nZeilen" is 4 + 1 + 6 =
    // 11 bytes, and the count keeps its second line from passing for a member of the message.
    EXPECT_EQ("upgrade release v5\nversion=1\nurl=u\nsha256=\nsize=0\nexpires=\nindex=\n"
              "index_size=\nindex_sha256=\ndocument=\nextra rollout=25%\n"
              "description de=11:zwei\nZeilen\ndescription pt_BR=1:x\ndescriptor=1:d\n",
              described_release_message({.version = "1", .url = "u", .sha256 = "", .size = 0,
                                         .expires = "", .descriptor = "d",
                                         .extras = {{"rollout", "25%"}},
                                         .descriptions = {{"pt_BR", "x"}, {"de", "zwei\nZeilen"}}}));
}

// Updaters that predate the extras verify the first signature, which leaves
// them out: a publisher's release with extras still reaches them.
TEST(ReleaseMessage, FirstSignatureStillHoldsBesideExtras)
{
    Release release;
    release.rollout = "25%";
    release.sign_all(keys());
    // Rebuilds what an updater without knowledge of extras would see. The terms hold views into
    // the release, which therefore has to stay alive and unchanged until both checks are done.
    release_terms earlier = release.terms();
    earlier.extras.clear();
    EXPECT_TRUE(verify_release_signature(keys().public_b64, release_message(earlier),
                                         release.signature->c_str()));
    // The converse: the newer signature does not verify as the older one, so the members cannot be
    // swapped to pass a document off under the other message.
    EXPECT_FALSE(verify_release_signature(keys().public_b64, release_message(earlier),
                                          release.extras_signature->c_str()));
}

// Updaters that know the extras but not the descriptions verify the second
// signature over the extras alone: a release with descriptions still
// reaches them, and they show its descriptor.
TEST(ReleaseMessage, SecondSignatureStillHoldsBesideDescriptions)
{
    Release release;
    release.rollout = "25%";
    release.descriptions = {{"de", "Neue Symbole"}};
    release.sign_all(keys());
    // The extras stay in the terms and only the descriptions go, which is the document as an
    // updater that knows the former but not the latter reads it.
    release_terms earlier = release.terms();
    earlier.descriptions.clear();
    EXPECT_TRUE(verify_release_signature(keys().public_b64, extended_release_message(earlier),
                                         release.extras_signature->c_str()));
    // The third signature does not hold for the second message, so a document needs both for old
    // and new updaters to take it.
    EXPECT_FALSE(verify_release_signature(keys().public_b64, extended_release_message(earlier),
                                          release.descriptions_signature->c_str()));
}

class SignedDescription : public DocumentParse, public testing::Test {
protected:
    // Only the publisher's key at first; a test that needs other lists calls start() again.
    void SetUp() override { start({keys().public_b64}); }
    void TearDown() override { finish(); }
};

// The description may hold any text: it is signed whole, as the document
// carries it, and what the window shows is a part of what was signed.
TEST_F(SignedDescription, AnyTextIsSignedWholeAndShownUpToTheField)
{
    // Two accented letters of two bytes each, a "t" and a blank make 6 bytes, so the text is 306
    // bytes long and does not fit the descriptor field.
    const std::string long_text = "\u00e9t\u00e9 " + std::string(300, 'x');
    // The second text copies the look of message lines, a descriptor of length 0 and then a
    // version. It must be taken as plain words, which the byte count in front of it ensures.
    for (const std::string &text : {std::string("line one\nline two\ttabbed \"quoted\" \\"),
                                    std::string("descriptor=0:\nversion=9.9"), long_text}) {
        SCOPED_TRACE(text);
        // Emptied for each text, because the same string collects the console output of all three
        // rounds.
        said.clear();
        Release release;
        release.descriptor = text;
        release.signature = release.sign_with(keys());
        ASSERT_EQ(0, parse(release.json())) << said;
        // Only 255 bytes fit beside the terminator. The signature was nevertheless checked over
        // the whole text, so the cut must come after verification.
        EXPECT_EQ(text.substr(0, 255), record.descriptor);
    }
}

// After a rotation the installation lists the new key, often beside a
// backup: a document signed by any one of them is taken.
TEST_F(SignedDescription, AnyListedKeyWillDo)
{
    const KeyPair backup = make_keys();
    Release release;
    for (const KeyPair *signer : {&keys(), &backup}) {
        release.signature = release.sign_with(*signer);
        // A stranger's key stands first and the signers second and third, so the reader has to go
        // on past keys that do not match.
        start({other_keys().public_b64, keys().public_b64, backup.public_b64});
        EXPECT_EQ(0, parse(release.json())) << said;
        // The same document with the signer's key gone from the list. It shows that the acceptance
        // above came from that key and not from having any key at all.
        start({other_keys().public_b64});
        said.clear();
        EXPECT_EQ(-1, parse(release.json()));
        EXPECT_EQ(kNotVerified, said);
    }
}

// ---------------------------------------------------------------------------
// make_release_document

class ReleaseDocument : public DocumentParse, public testing::Test {
protected:
    ScopedTempDir dir{"release-doc"};
    // Named like the end of kUrl. It is built from the directory, which must be declared before
    // it.
    std::string package = (dir / "app-1.2.3.run").string();

    void SetUp() override
    {
        // The length is given because the bytes include a NUL; read as a C string, the package
        // would end after its first line of 10 bytes. The file is thus 20 bytes, the size expected
        // below.
        write_file(package, std::string("#!/bin/sh\n\0\xff payload\n", 20));
        start({keys().public_b64});
    }
    void TearDown() override { finish(); }
};

TEST_F(ReleaseDocument, IsAcceptedUnderTheKeyWithThePackagesFacts)
{
    std::string text = make_release_document(package, kVersion, kUrl, kDescriptor, keys().private_pem);
    ASSERT_NE("", text);
    std::string sha256;
    long long size;
    // Measures the package separately from the document, so the facts read back are compared with
    // the file itself and not merely with what the document says.
    ASSERT_TRUE(hash_file(package, &sha256, &size));
    EXPECT_EQ(20, size);
    // The publisher's output goes straight to the updater's reader. If the two built the signed
    // message differently, this is where it would show.
    EXPECT_EQ(0, parse(text));
    expect_outcome(0, "", sha256, size);
}

TEST_F(ReleaseDocument, ExpiryIsSignedWithTheRest)
{
    std::string text = make_release_document(package, kVersion, kUrl, kDescriptor,
                                             keys().private_pem, "2099-01-01T00:00:00Z");
    ASSERT_NE("", text);
    EXPECT_EQ(0, parse(text));
    // The expiry has to come through as exactly the text that was given, since the signature
    // covers that spelling.
    EXPECT_STREQ("2099-01-01T00:00:00Z", record.facts.expires);

    // Every updater would refuse it: nothing is published.
    testing::internal::CaptureStderr();
    EXPECT_EQ("", make_release_document(package, kVersion, kUrl, kDescriptor, keys().private_pem,
                                        "2001-01-01T00:00:00Z"));
    EXPECT_EQ("upgrade-publish: the expiry 2001-01-01T00:00:00Z has passed: every updater would refuse the "
              "document.\n",
              testing::internal::GetCapturedStderr());

    // The capture above was ended when its text was fetched, so a new one starts here. A malformed
    // expiry, unlike a past one, gets a line that shows the expected form.
    testing::internal::CaptureStderr();
    EXPECT_EQ("", make_release_document(package, kVersion, kUrl, kDescriptor, keys().private_pem,
                                        "in a month"));
    EXPECT_EQ("upgrade-publish: the expiry must be a UTC time like 2027-01-31T00:00:00Z.\n",
              testing::internal::GetCapturedStderr());
}

TEST_F(ReleaseDocument, LargestFieldsStillFitTheUpdater)
{
    // Each text is as long as its field allows. The URL is 10 + 250 + 1 + 244 = 505 bytes, and
    // ".index" brings it to 511, one less than the array of 512. The slash splits it so that the
    // file name stays short enough to be saved.
    const std::string long_version(15, '9');
    // The index's URL adds ".index": the package's may hold 505 bytes.
    const std::string long_url = "https://h/" + std::string(250, 'u') + "/" + std::string(244, 'n');
    const std::string long_descriptor(255, 'd');
    std::string text =
        make_release_document(package, long_version, long_url, long_descriptor, keys().private_pem);
    // Without the document the next steps would only repeat the failure, so the test stops here if
    // the publisher refused one of the limits.
    ASSERT_NE("", text);
    EXPECT_EQ(0, parse(text));
    EXPECT_EQ("", said);
    // The array is compared as text with a std::string, so a version that lost its last character
    // or its terminator would fail.
    EXPECT_EQ(long_version, record.version);
    EXPECT_EQ(long_url, record.url);
    EXPECT_EQ(long_descriptor, record.descriptor);
}

// A private key in PEM form of another type than Ed25519.
std::string foreign_private_pem(const char *type)
{
    // Both owners free their objects on each way out of the function, including the early return.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, type), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // Failure gives an empty text, which the caller has to test for; as a key it would be refused
    // too, and the X25519 case would then pass without having tried such a key.
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return "";
    char *data;
    // The pointer leads into the BIO's own memory, which has no terminator. It is copied by length
    // before the BIO is freed.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size);
}

TEST_F(ReleaseDocument, RefusesWhatTheUpdaterCouldNotUse)
{
    const std::string not_http = "upgrade-publish: the package URL must be http:// or https://.\n";
    const std::string bad_key =
        "upgrade-publish: the private key is not an Ed25519 key in PEM form.\n";
    const std::string control = "upgrade-publish: the version holds a control character.\n";
    const std::string bad_name =
        "upgrade-publish: the package URL must end in a file name the updater can save (not "
        "empty, no leading \".\", not config.ini, upgrade_install.sh, icon or upgrade).\n";
    const std::string missing = (dir / "missing.run").string();
    // A sound PEM key of a related type. It gets past the PEM reader, so it is the check for
    // Ed25519 that must refuse it.
    const std::string x25519 = foreign_private_pem("X25519");
    ASSERT_NE("", x25519);

    // A row breaks one rule and is otherwise publishable, so its line can come only from that
    // rule. The limits are passed by as little as possible: a version of 16 bytes against 15, a
    // description of 256 against 255, and a URL of 10 + 496 = 506 whose index needs 512 against
    // 511. The last name of 256 characters sits in a URL that is itself short enough.
    struct {
        const char *name;
        std::string package, version, url, description, key, said;
    } cases[] = {
        {"version_of_16", package, std::string(16, '9'), kUrl, kDescriptor, keys().private_pem,
         "upgrade-publish: the version is 16 bytes; the updater takes at most 15.\n"},
        {"version_empty", package, "", kUrl, kDescriptor, keys().private_pem,
         "upgrade-publish: the version is empty.\n"},
        {"url_of_506", package, kVersion, "https://h/" + std::string(496, 'u'), kDescriptor,
         keys().private_pem,
         "upgrade-publish: the package URL is 506 bytes and its index's 512; the updater takes at most 511.\n"},
        {"description_of_256", package, kVersion, kUrl, std::string(256, 'd'), keys().private_pem,
         "upgrade-publish: the description is 256 bytes; the updater shows at most 255.\n"},
        {"ftp_url", package, kVersion, "ftp://h/app-1.2.3.run", kDescriptor, keys().private_pem,
         not_http},
        {"file_url", package, kVersion, "file:///tmp/app-1.2.3.run", kDescriptor,
         keys().private_pem, not_http},
        {"package_missing", missing, kVersion, kUrl, kDescriptor, keys().private_pem,
         "upgrade-publish: cannot read " + missing + ": No such file or directory.\n"},
        {"package_is_directory", dir.str(), kVersion, kUrl, kDescriptor, keys().private_pem,
         "upgrade-publish: cannot read " + dir.str() + ": Is a directory.\n"},
        {"version_with_line_feed", package, "1.2\n", kUrl, kDescriptor, keys().private_pem,
         control},
        {"version_with_escape", package, "1.2\x1b", kUrl, kDescriptor, keys().private_pem, control},
        {"url_with_tab", package, kVersion, "http://h/app\t.run", kDescriptor, keys().private_pem,
         "upgrade-publish: the package URL holds a control character.\n"},
        {"url_without_file_name", package, kVersion, "https://h/pkg/", kDescriptor,
         keys().private_pem, bad_name},
        {"url_names_config_ini", package, kVersion, "https://h/config.ini", kDescriptor,
         keys().private_pem, bad_name},
        {"url_names_the_install_script", package, kVersion, "https://h/upgrade_install.sh",
         kDescriptor, keys().private_pem, bad_name},
        {"url_names_the_icon_folder", package, kVersion, "https://h/icon", kDescriptor,
         keys().private_pem, bad_name},
        {"url_names_the_updater", package, kVersion, "https://h/upgrade", kDescriptor,
         keys().private_pem, bad_name},
        {"url_names_a_dot_file", package, kVersion, "https://h/.upgrade-0123.part", kDescriptor,
         keys().private_pem, bad_name},
        {"url_names_a_parent", package, kVersion, "https://h/a/..", kDescriptor, keys().private_pem,
         bad_name},
        {"name_too_long", package, kVersion, "https://h/" + std::string(256, 'n'), kDescriptor,
         keys().private_pem, bad_name},
        {"key_not_pem", package, kVersion, kUrl, kDescriptor, "not a key\n", bad_key},
        {"key_empty", package, kVersion, kUrl, kDescriptor, "", bad_key},
        {"key_is_x25519", package, kVersion, kUrl, kDescriptor, x25519, bad_key},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Started for each row, so that the comparison sees that row's line alone. The publisher
        // writes to stderr and not to the captured console.
        testing::internal::CaptureStderr();
        std::string text = make_release_document(c.package, c.version, c.url, c.description, c.key);
        EXPECT_EQ(c.said, testing::internal::GetCapturedStderr());
        // A refusal must leave nothing that could be published: the empty text is how the caller
        // learns of it.
        EXPECT_EQ("", text);
    }
}

}  // namespace
