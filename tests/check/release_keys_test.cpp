// The installation's key file: its text, and what lies at its name.
#include "check/release_keys.h"
#include "check/release_signature.h"
#include "common/console.h"
#include "release_keys.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Two keys as keygen prints them.
const KeyPair &first()
{
    // Made on first call and kept for the whole run. A function with a local static, unlike a
    // plain global, is ready whenever another initialiser asks for it, and the constants below do
    // so before main.
    static const KeyPair pair = make_keys();
    return pair;
}
const KeyPair &second()
{
    static const KeyPair pair = make_keys();
    return pair;
}

// An empty list of keys doubles as the mark of a refusal, because an accepted file has at least
// one key. Only then is the reason compared; the threshold is compared with the table only for an
// accepted file.
struct TextCase {
    const char *name;
    std::string text;
    std::vector<std::string> keys;  // none: refused
    std::string why = "";
    bool binding_required = false;
    int threshold = 1;
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class KeyFileText : public testing::TestWithParam<TextCase> {};

TEST_P(KeyFileText, ListsKeysOrIsRefusedWhole)
{
    const TextCase &c = GetParam();
    // A value no parse could produce, so that a refusal which clears or partly fills the list
    // shows up.
    std::vector<std::string> keys = {"left alone when refused"};
    std::string why;
    bool binding_required = false;
    // Neither the default of 1 nor a count that an accepted row expects, so the test can tell a
    // threshold that was written from one that was left alone.
    int threshold = 7;
    // The five arguments take the text, the list, the reason, the binding option and the
    // threshold. The return value alone says whether the other results may be used.
    EXPECT_EQ(!c.keys.empty(), parse_release_keys(c.text, &keys, &why, &binding_required, &threshold));
    if (c.keys.empty()) {
        EXPECT_EQ(c.why, why);
        EXPECT_EQ(std::vector<std::string>{"left alone when refused"}, keys);
        EXPECT_EQ(7, threshold);
    } else {
        EXPECT_EQ(c.keys, keys);
        EXPECT_EQ(c.threshold, threshold);
    }
    // Checked after a refusal too. "option_without_a_key" starts with a valid
    // #!require-document-url line and still has to leave the flag false, so an option must not
    // reach the caller before the whole text is accepted.
    EXPECT_EQ(c.binding_required, binding_required);
}

const KeyPair &third()
{
    static const KeyPair pair = make_keys();
    return pair;
}

// The same 32 bytes written another way: the last character before the
// padding carries two bits that decoding drops.
std::string other_spelling(const std::string &key)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A key of 32 bytes is 256 bits, while its 43 characters carry 43 * 6 = 258. Index 42 is the
    // last of them, followed by one "=".
    std::string spelt = key;
    // Flipping the lowest of the character's six bits touches only the dropped ones: "U", at 20 in
    // the alphabet, becomes "V" at 21, and both decode to the same last byte.
    spelt[42] = alphabet[alphabet.find(key[42]) ^ 1];
    return spelt;
}

// Initialised from top to bottom before main, so these have to stand above whatever is built from
// them, such as the second spelling of kA on the next line.
const std::string kA = first().public_b64, kB = second().public_b64, kC = third().public_b64;
const std::string kA2 = other_spelling(kA);

// Points no secret stands behind: the identity, in its one true spelling
// and two others (y = p + 1, and x = 0 with its sign bit set), and points
// of order 2, 4 and 8.
const std::string kIdentity = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kIdentityAboveP = "7v///////////////////////////////////////38=";
const std::string kIdentityNegZero = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA=";
const std::string kOrderTwo = "7P///////////////////////////////////////38=";
const std::string kOrderFour = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kOrderEight = "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU=";
// A key made from a known secret, the same key plus a point of order 8,
// and, over kMixedMessage, the secret's signature for each: one secret
// that verifies as two keys.
const std::string kMixedKey = "8DpNFPOBpnhsjRU3Vl4xBPZ0GFtrjyOK3rD4wWjAUTs=";
const std::string kMixedKeyPlusEight = "OeGb46gCnhdDiOT0D9frOYqZLq1hvhJfkc14nchundE=";
// The three signatures below cover exactly these bytes, with no line feed at the end. A change to
// the text makes them worthless, and they would have to be computed anew.
const std::string kMixedMessage = "upgrade release v3\nhello";
const char kMixedSignature[] =
    "709i+EeXM62HnPrO08ianDndT8eV7y76HD6v5NcpoIEFoWfurtmY1HoodQk57983NjzlVmKX9xL2aSgcDXXyAA==";
const char kMixedSignaturePlusEight[] =
    "wPEiVYRETscwRG4jE5B4H/3S8lbp/L6y9A3dwsIjPX8YSlm5LrM/uW/OKauyzLudfodgu0iouleQgGGko+4BDw==";
// The same key negated (its top bit flipped), and its signature over
// kMixedMessage, made with the negated secret.
const std::string kMixedKeyNegated = "8DpNFPOBpnhsjRU3Vl4xBPZ0GFtrjyOK3rD4wWjAUbs=";
const char kMixedSignatureNegated[] =
    "HYTAnJFbHjVfQTCzlQ9nVCcLN2lvNvG2yl1Km0z0iGDykgwAVs7yULWlB9GIpIJdakYai0pixEYyjycafv8XDg==";
// R = the base point, S = 1: under the identity it verifies any message.
const char kIdentitySignature[] =
    "WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmYBAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
const std::string kWeak = " is a weak Ed25519 public key, which others could sign as";

// Proves the helper that the table relies on. If both texts were equal, or decoded to different
// bytes, the rows about a key in two spellings would pass or fail for the wrong reason. It also
// shows that decode_base64 does not object to the spare bits being set.
TEST(KeySpelling, TwoTextsOfOneKey)
{
    std::string one, two;
    ASSERT_TRUE(decode_base64(kA, &one));
    ASSERT_TRUE(decode_base64(kA2, &two));
    EXPECT_NE(kA, kA2);
    EXPECT_EQ(one, two);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyFileText,
    testing::Values(
        TextCase{"as_keygen_writes_it", "#!require-document-url\n" + kA + "\n", {kA}, "", true},
        TextCase{"a_key_alone_as_before", kA + "\n", {kA}},
        TextCase{"option_among_keys_and_spaced", kA + "\n  #!  require-document-url \r\n" + kB + "\n",
                 {kA, kB}, "", true},
        // A misspelt option must not quietly let unbound documents in.
        TextCase{"unknown_option", "#!require-document-uri\n" + kA + "\n", {}, "line 1 is an unknown option"},
        TextCase{"option_without_a_key", "#!require-document-url\n", {}, "it lists no key"},
        TextCase{"without_a_last_line_feed", kA, {kA}},
        TextCase{"rotation_with_a_backup",
                 "# host tool release keys\n\n" + kB + "\n  # backup, kept offline\n" + kA + "\n",
                 {kB, kA}},
        TextCase{"windows_line_ends_and_blanks", "\t" + kA + " \r\n\r\n" + kB + "\r\n", {kA, kB}},
        TextCase{"empty", "", {}, "it lists no key"},
        TextCase{"comments_only", "# no key yet\n\n", {}, "it lists no key"},
        TextCase{"comment_after_the_key", kA + " # main\n", {}, "line 1 is not an Ed25519 public key"},
        TextCase{"second_key_cut", kA + "\n# next\n" + kB.substr(0, 40) + "\n", {},
                 "line 3 is not an Ed25519 public key"},
        TextCase{"padding_left_out", kA.substr(0, kA.size() - 1) + "\n", {},
                 "line 1 is not an Ed25519 public key"},
        TextCase{"key_of_33_bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n", {},
                 "line 1 is not an Ed25519 public key"},
        TextCase{"private_key_by_mistake", first().private_pem, {},
                 "line 1 is not an Ed25519 public key"},
        TextCase{"two_keys_on_one_line", kA + " " + kB + "\n", {},
                 "line 1 is not an Ed25519 public key"},
        // Key files made before thresholds may list a key twice (two files
        // appended): it is one key, and they keep working.
        TextCase{"a_key_twice_is_kept_once", kA + "\n" + kB + "\n" + kA + "\n", {kA, kB}},
        TextCase{"a_key_in_two_spellings_is_kept_once", kA + "\n" + kA2 + "\n", {kA}},
        TextCase{"two_of_three", "#!require-document-url\n#!threshold 2\n" + kA + "\n" + kB + "\n" + kC + "\n",
                 {kA, kB, kC}, "", true, 2},
        TextCase{"threshold_spaced_after_the_keys", kA + "\n" + kB + "\n  #!  threshold\t 2 \r\n", {kA, kB}, "",
                 false, 2},
        TextCase{"threshold_of_one_as_without", "#!threshold 1\n" + kA + "\n", {kA}},
        TextCase{"all_keys", "#!threshold 3\n" + kA + "\n" + kB + "\n" + kC + "\n", {kA, kB, kC}, "", false, 3},
        // Counted keys must be distinct keys: under a threshold a key
        // written twice is refused, whatever its spelling.
        TextCase{"threshold_with_a_key_twice", "#!threshold 2\n" + kA + "\n" + kB + "\n# again\n" + kA + "\n", {},
                 "line 5 lists the key of line 2 again"},
        TextCase{"threshold_with_a_key_in_two_spellings", "#!threshold 2\n" + kA + "\n" + kA2 + "\n" + kB + "\n",
                 {}, "line 3 lists the key of line 2 again"},
        TextCase{"threshold_above_the_keys", "#!threshold 3\n" + kA + "\n" + kB + "\n", {},
                 "it asks for 3 keys and lists 2"},
        TextCase{"threshold_without_keys", "#!threshold 1\n", {}, "it lists no key"},
        TextCase{"threshold_of_zero", "#!threshold 0\n" + kA + "\n", {}, "line 1 asks for 0 keys"},
        TextCase{"threshold_of_zero_written_long", "#!threshold 0000\n" + kA + "\n", {}, "line 1 asks for 0 keys"},
        TextCase{"threshold_too_large", "#!threshold 9999\n" + kA + "\n", {}, "it asks for 9999 keys and lists 1"},
        TextCase{"threshold_of_five_digits", "#!threshold 10000\n" + kA + "\n", {},
                 "line 1 is no threshold like \"#!threshold 2\""},
        TextCase{"threshold_negative", "#!threshold -1\n" + kA + "\n", {},
                 "line 1 is no threshold like \"#!threshold 2\""},
        TextCase{"threshold_signed", "#!threshold +2\n" + kA + "\n" + kB + "\n", {},
                 "line 1 is no threshold like \"#!threshold 2\""},
        TextCase{"threshold_in_words", "#!threshold two\n" + kA + "\n" + kB + "\n", {},
                 "line 1 is no threshold like \"#!threshold 2\""},
        TextCase{"threshold_without_a_count", "#!threshold\n" + kA + "\n", {},
                 "line 1 is no threshold like \"#!threshold 2\""},
        TextCase{"threshold_of_two_counts", "#!threshold 2 3\n" + kA + "\n" + kB + "\n" + kC + "\n", {},
                 "line 1 is no threshold like \"#!threshold 2\""},
        TextCase{"threshold_run_together", "#!threshold2\n" + kA + "\n" + kB + "\n", {},
                 "line 1 is an unknown option"},
        TextCase{"threshold_twice", "#!threshold 1\n" + kA + "\n" + kB + "\n#!threshold 2\n", {},
                 "line 4 sets the threshold again"},
        TextCase{"the_identity", kIdentity + "\n", {}, "line 1" + kWeak},
        TextCase{"the_identity_beside_a_key", kA + "\n" + kIdentity + "\n", {}, "line 2" + kWeak},
        TextCase{"the_identity_spelt_three_ways_as_three_keys",
                 "#!threshold 3\n" + kIdentityAboveP + "\n" + kIdentityNegZero + "\n" + kIdentity + "\n", {},
                 "line 2" + kWeak},
        TextCase{"the_identity_spelt_as_no_point_has_it", kIdentityNegZero + "\n", {}, "line 1" + kWeak},
        TextCase{"a_point_of_order_two", kOrderTwo + "\n", {}, "line 1" + kWeak},
        TextCase{"a_point_of_order_four", kOrderFour + "\n", {}, "line 1" + kWeak},
        TextCase{"a_point_of_order_eight", kOrderEight + "\n", {}, "line 1" + kWeak},
        TextCase{"a_key_and_itself_plus_a_point_of_order_eight",
                 "#!threshold 2\n" + kMixedKey + "\n" + kMixedKeyPlusEight + "\n", {}, "line 3" + kWeak},
        TextCase{"the_key_alone", kMixedKey + "\n", {kMixedKey}},
        TextCase{"a_key_and_its_negation_for_two",
                 "#!threshold 2\n" + kMixedKey + "\n" + kB + "\n" + kMixedKeyNegated + "\n", {},
                 "line 4 lists the key of line 2 negated, which the same secret signs as"},
        TextCase{"a_key_and_its_negation_without_a_threshold", kMixedKey + "\n" + kMixedKeyNegated + "\n",
                 {kMixedKey, kMixedKeyNegated}}),
    [](const auto &info) { return std::string(info.param.name); });

// Why the file refuses such points: verification takes them, so the
// identity stands for anyone, and one secret signs for a key, for the key
// negated and for the key plus a point of order 8 (a signature whose hash is a multiple of 8
// modulo the group order verifies under both; the second was found so).
TEST(WeakKeys, VerifyWhatNoOrOneSecretSigned)
{
    // Two unrelated messages under one fixed signature: it holds for both, although nobody signed
    // either. The second spelling of the identity behaves the same, so comparing key texts would
    // not be enough to keep the point out.
    for (const std::string &message : {std::string("upgrade release v3\n1.0\n"), std::string("anything")}) {
        EXPECT_TRUE(verify_release_signature(kIdentity, message, kIdentitySignature)) << message;
        EXPECT_TRUE(verify_release_signature(kIdentityAboveP, message, kIdentitySignature)) << message;
    }
    // Both signatures come from one secret, and yet the count is 2, which would satisfy
    // "#!threshold 2". The counter cannot tell, so the key file has to refuse such a pair
    // beforehand.
    EXPECT_EQ(2, count_signing_keys({kMixedKey, kMixedKeyPlusEight}, kMixedMessage,
                                    {kMixedSignature, kMixedSignaturePlusEight}));
    // The count is of listed keys that some signature holds for, not of signatures. Two signatures
    // against one key therefore give 1.
    EXPECT_EQ(1, count_signing_keys({kMixedKey}, kMixedMessage, {kMixedSignature, kMixedSignaturePlusEight}));
    // A negated key is a sound key, but its secret is the first's negated.
    EXPECT_EQ(2, count_signing_keys({kMixedKey, kMixedKeyNegated}, kMixedMessage,
                                    {kMixedSignature, kMixedSignatureNegated}));
}

TEST(WeakKeys, KeygenKeysAreTaken)
{
    // Sixteen fresh random keys, so that a test for weak points which also caught ordinary keys
    // would be likely to show here. The key is printed on failure because the next run makes
    // others.
    for (int i = 0; i < 16; ++i) {
        const KeyPair pair = make_keys();
        std::vector<std::string> keys;
        std::string why;
        EXPECT_TRUE(parse_release_keys(pair.public_b64 + "\n", &keys, &why)) << pair.public_b64 << ": " << why;
    }
}

// A reader that does not count keys towards a threshold never takes a file
// that asks for one as if a single key were enough.
TEST(KeyFileTextWithoutThreshold, RefusesAFileThatAsksForMoreThanOneKey)
{
    std::vector<std::string> keys;
    std::string why;
    // Called without the last two arguments. The caller then has no way to learn the threshold, so
    // a file that needs two signers must fail instead of being read as one that needs a single
    // signer.
    EXPECT_FALSE(parse_release_keys("#!threshold 2\n" + kA + "\n" + kB + "\n", &keys, &why));
    EXPECT_EQ("line 1 asks for a threshold this reader does not count", why);
    // A threshold of 1 asks for no more than a file without one does, so this reader may take it.
    EXPECT_TRUE(parse_release_keys("#!threshold 1\n" + kA + "\n", &keys, &why)) << why;
    EXPECT_EQ(std::vector<std::string>{kA}, keys);
}

// What lies at the key file's name, and what a check then holds documents to.
struct FileCase {
    const char *name;
    // Fills the two directories before the loader runs: inst holds release.pub, other is a place
    // for a link to point to. It returns nothing, which lets a case use ASSERT_EQ inside.
    std::function<void(const fs::path &inst, const fs::path &other)> arrange;
    std::vector<std::string> keys;  // with a built-in key of kB
    // Written with the marks INST and OTHER for the two directories, since their paths are known
    // only once the test runs.
    std::string reason;             // the line's reason; "" for no line
    bool needs_root = false;
    bool binding_required = false;
    int threshold = 1;
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class KeyFile : public testing::TestWithParam<FileCase> {
protected:
    // Has to stay the first member: inst and other are built from it in order of declaration, and
    // it is destroyed after them.
    ScopedTempDir root{"release keys"};
    fs::path inst = root / "inst", other = root / "other";
    std::string said;

    void SetUp() override
    {
        fs::create_directories(inst);
        fs::create_directories(other);
        // Created directories get their mode from the umask of whoever runs the tests. Fixing it
        // at 0755 means that only what a case arranges can make a path writable by others.
        chmod(root.path().c_str(), 0755);
        chmod(inst.c_str(), 0755);
        chmod(other.c_str(), 0755);
        console_capture = &said;
    }
    // The capture points into the fixture, which is about to be destroyed. Left set, later output
    // would be written to a string that no longer exists.
    void TearDown() override { console_capture = nullptr; }
};

// The mode is set after writing because the umask cuts down the mode a new file gets. With a umask
// of 022, the case that asks for 0666 would otherwise end up with 0644.
void key_file(const fs::path &path, const std::string &text, mode_t mode = 0644)
{
    write_file(path, text);
    chmod(path.c_str(), mode);
}

TEST_P(KeyFile, IsUsedOnlyWhenNobodyElseCouldHaveChosenIt)
{
    const FileCase &c = GetParam();
    // Changing a file's owner takes privilege, so the case is skipped for an ordinary user, where
    // it could not be arranged.
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    c.arrange(inst, other);
    // The path stays as the loader is given it, and the message names it that way. The reason, in
    // contrast, names resolved paths, which differ where the temporary directory itself lies
    // behind a link.
    const std::string path = (inst / "release.pub").string();
    release_key_set set = load_release_keys(path, kB);
    // kB is the built-in key given to the loader. It is expected only when no file exists; for a
    // refused file the table expects an empty list, so a faulty file does not bring the built-in
    // key back.
    EXPECT_EQ(c.keys, set.keys);
    EXPECT_EQ(!c.reason.empty(), set.refused.has_value());
    EXPECT_EQ(c.binding_required, set.binding_required);
    EXPECT_EQ(c.threshold, set.threshold);
    std::string reason = c.reason;
    for (const auto &[mark, dir] : {std::pair{"INST", inst}, std::pair{"OTHER", other}}) {
        // Replaces one mark a round until none is left. "INST can be changed by other users"
        // becomes the directory's full path and the same words; the path ends in a small-letter
        // "inst", which does not match the mark again.
        for (size_t at; (at = reason.find(mark)) != std::string::npos;)
            reason.replace(at, strlen(mark), fs::weakly_canonical(dir).string());
    }
    // One comparison covers both outcomes: the whole line with its final line feed for a refusal,
    // or an empty text when nothing was refused.
    EXPECT_EQ(c.reason.empty() ? "" : "release.pub at " + path + " is refused: " + reason + ".\n",
              set.refused ? set.refused->line : "");
    if (set.refused) {
        EXPECT_EQ("release key file refused", set.refused->words);
    }
    // The line travels in set.refused and nothing goes to the console, so the caller decides
    // whether and when it is shown.
    EXPECT_EQ("", said) << "the loader says nothing itself";
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyFile,
    testing::Values(
        FileCase{"absent_the_built_in_key", [](auto &, auto &) {}, {kB}, ""},
        FileCase{"present_it_replaces_the_built_in_key",
                 [](auto &inst, auto &) { key_file(inst / "release.pub", "# ours\n" + kA + "\n"); }, {kA}, ""},
        FileCase{"asking_for_bound_documents",
                 [](auto &inst, auto &) { key_file(inst / "release.pub", "#!require-document-url\n" + kA + "\n"); },
                 {kA}, "", false, true},
        FileCase{"asking_for_two_keys",
                 [](auto &inst, auto &) { key_file(inst / "release.pub", "#!threshold 2\n" + kA + "\n" + kC + "\n"); },
                 {kA, kC}, "", false, false, 2},
        // Refused whole: no fallback to the built-in key, nor to one key.
        FileCase{"asking_for_more_keys_than_it_lists",
                 [](auto &inst, auto &) { key_file(inst / "release.pub", "#!threshold 2\n" + kA + "\n"); }, {},
                 "it asks for 2 keys and lists 1"},
        FileCase{"link_to_a_kept_file",
                 [](auto &inst, auto &other) {
                     key_file(other / "keys", kA + "\n");
                     // The link lies in inst, but the text, mode and owner are those of the file
                     // in the other directory. Both places are private to the user here, so the
                     // key is taken.
                     fs::create_symlink(other / "keys", inst / "release.pub");
                 },
                 {kA}, ""},
        FileCase{"malformed",
                 [](auto &inst, auto &) { key_file(inst / "release.pub", "ssh-ed25519 " + kA + "\n"); }, {},
                 "line 1 is not an Ed25519 public key"},
        FileCase{"empty", [](auto &inst, auto &) { key_file(inst / "release.pub", ""); }, {}, "it lists no key"},
        FileCase{"too_large",
                 [](auto &inst, auto &) {
                     // The key's 44 characters and a line feed, then 65536 more bytes, make 65581.
                     // The tail is only a comment, so the size alone is what refuses the file.
                     key_file(inst / "release.pub", kA + "\n" + std::string(64 * 1024, '#'));
                 },
                 {}, "it is larger than 64 KiB"},
        FileCase{"a_directory", [](auto &inst, auto &) { fs::create_directory(inst / "release.pub"); }, {},
                 "it is not a regular file"},
        FileCase{"a_fifo_is_not_waited_on",
                 [](auto &inst, auto &) { mkfifo((inst / "release.pub").c_str(), 0644); }, {},
                 "it is not a regular file"},
        FileCase{"a_dangling_link",
                 [](auto &inst, auto &other) { fs::create_symlink(other / "gone", inst / "release.pub"); }, {},
                 "INST/release.pub cannot be resolved"},
        FileCase{"writable_by_others",
                 [](auto &inst, auto &) { key_file(inst / "release.pub", kA + "\n", 0666); }, {},
                 "INST/release.pub can be changed by other users"},
        FileCase{"in_a_directory_others_may_write",
                 [](auto &inst, auto &) {
                     key_file(inst / "release.pub", kA + "\n");
                     // The file itself keeps 0644, but whoever may write to its directory can put
                     // another file in its place.
                     chmod(inst.c_str(), 0777);
                 },
                 {}, "INST can be changed by other users"},
        FileCase{"linked_into_a_directory_others_may_write",
                 [](auto &inst, auto &other) {
                     key_file(other / "keys", kA + "\n");
                     // Here the directory holding the link is in order and the one holding the
                     // target is not, so the check has to follow the link and judge the directory
                     // at its end as well.
                     chmod(other.c_str(), 0777);
                     fs::create_symlink(other / "keys", inst / "release.pub");
                 },
                 {}, "OTHER can be changed by other users"},
        FileCase{"owned_by_another_user",
                 [](auto &inst, auto &) {
                     key_file(inst / "release.pub", kA + "\n");
                     // With mode 0644 the owner may still write, so a foreign owner counts as
                     // another user who can change the file. A failed assertion returns from this
                     // lambda only, not from the test that called it.
                     ASSERT_EQ(0, chown((inst / "release.pub").c_str(), 65534, 65534));
                 },
                 {}, "INST/release.pub can be changed by other users", true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
