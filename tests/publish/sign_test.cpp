// upgrade-publish sign: one more key's signature on a document made
// elsewhere, with every other byte kept, and refusals that change nothing.
#include "check/signature_policy.h"
#include "check/version_document.h"
#include "http_server.h"
#include "json_text.h"
#include "process.h"
#include "publish/release_tool.h"
#include "publish/sign.h"
#include "publish/sign_text.h"
#include "release_keys.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- the text: one insertion, found where the updater looks ----

struct TextCase {
    const char *name;
    std::string before;
    std::string after;  // "" refused
    std::string why = "";
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class ListedSignature : public testing::TestWithParam<TextCase> {};

TEST_P(ListedSignature, IsTheOneChange)
{
    const TextCase &c = GetParam();
    std::string out = "untouched", why;
    EXPECT_EQ(!c.after.empty(), add_listed_signature(c.before, "S", &out, &why));
    EXPECT_EQ(c.after.empty() ? "untouched" : c.after, out);
    EXPECT_EQ(c.why, why);
    if (c.after.empty())
        return;
    // The updater's reader finds the new entry last in the list it reads.
    JsonPtr json = parse_json(out);
    const cJSON *list = cJSON_GetObjectItem(json.get(), "signatures");
    ASSERT_TRUE(cJSON_IsArray(list)) << out;
    EXPECT_STREQ("S", cJSON_GetArrayItem(list, cJSON_GetArraySize(list) - 1)->valuestring);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListedSignature,
    testing::Values(
        TextCase{"as_release_prints_it", "{\n\t\"a\":\t1\n}\n", "{\n\t\"a\":\t1,\n\t\"signatures\":\t[\"S\"]\n}\n"},
        TextCase{"on_one_line", R"({"a":1})", "{\"a\":1,\n\t\"signatures\":\t[\"S\"]}"},
        TextCase{"windows_line_ends", "{\r\n\"a\": 1\r\n}\r\n", "{\r\n\"a\": 1,\n\t\"signatures\":\t[\"S\"]\r\n}\r\n"},
        TextCase{"byte_order_mark", "\xEF\xBB\xBF{\"a\": 1}", "\xEF\xBB\xBF{\"a\": 1,\n\t\"signatures\":\t[\"S\"]}"},
        TextCase{"an_empty_list", R"({"signatures": [ ], "a": 1})", R"({"signatures": ["S" ], "a": 1})"},
        TextCase{"a_list_with_entries", R"({"signatures": ["x", 7]})", R"({"signatures": ["x", 7, "S"]})"},
        TextCase{"its_name_in_capitals", R"({"Signatures": ["x"]})", R"({"Signatures": ["x", "S"]})"},
        TextCase{"its_name_escaped", R"({"sign\u0061tures": []})", R"({"sign\u0061tures": ["S"]})"},
        TextCase{"the_first_of_two_lists", R"({"signatures": ["x"], "SIGNATURES": []})",
                 R"({"signatures": ["x", "S"], "SIGNATURES": []})"},
        TextCase{"brackets_and_quotes_in_strings", R"({"d": "x]}\"[{", "signatures": ["a\"]"]})",
                 R"({"d": "x]}\"[{", "signatures": ["a\"]", "S"]})"},
        TextCase{"a_list_of_that_name_deeper_down", R"({"x": {"signatures": []}, "y": [{"a": "}"}]})",
                 "{\"x\": {\"signatures\": []}, \"y\": [{\"a\": \"}\"}],\n\t\"signatures\":\t[\"S\"]}"},
        // What follows the document, which readers ignore, stays.
        TextCase{"text_after_the_document", "{\"a\": 1}\n{\"b\": 2}\n",
                 "{\"a\": 1,\n\t\"signatures\":\t[\"S\"]}\n{\"b\": 2}\n"},
        TextCase{"a_list_that_is_no_list", R"({"signatures": "x"})", "", "its \"signatures\" is no list"},
        TextCase{"no_object", "[1]", "", "it is no JSON object"},
        TextCase{"no_json", "<html>", "", "it is no JSON object"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the document: what may be signed again ----

const char kDocumentUrl[] = "https://h/stable/version.json";

const KeyPair &first_key()
{
    static const KeyPair pair = make_keys();
    return pair;
}
const KeyPair &second_key()
{
    static const KeyPair pair = make_keys();
    return pair;
}

std::string printed(const JsonPtr &json)
{
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(json.get()), cJSON_free);
    return text.get();
}

// The document with `edit` applied to its tree.
std::string edited(const std::string &document, const std::function<void(cJSON *)> &edit)
{
    JsonPtr json = parse_json(document);
    edit(json.get());
    return printed(json);
}

std::string covering_name(const std::string &document)
{
    std::string name;
    read_document_claims(document.c_str(), [&](const document_claims &claims) { name = covering(claims).name; });
    return name;
}

class SignDocument : public testing::Test {
public:
    ScopedTempDir dir{"sign"};
    std::string package = (dir / "app-1.1.tar").string();
    std::string released;

    void SetUp() override
    {
        write_file(package, std::string(4000, 'q'));
        release_request request{package, "1.1", "http://h/pkg/app-1.1.tar", "fixes", first_key().private_pem};
        request.document_url = kDocumentUrl;
        release_files files;
        ASSERT_TRUE(prepare_release(request, &files));
        released = files.document;
    }

    // The line sign_document said, and whether it signed.
    std::string refused_line(const std::string &document, const std::string &pem = second_key().private_pem)
    {
        std::string out = "untouched";
        testing::internal::CaptureStderr();
        EXPECT_FALSE(sign_document("version.json", document, pem, &out));
        EXPECT_EQ("untouched", out);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(SignDocument, AddsOneSignatureAndChangesNoOtherByte)
{
    std::string text;
    ASSERT_TRUE(sign_document("version.json", released, second_key().private_pem, &text));
    size_t prefix = 0;
    while (prefix < released.size() && released[prefix] == text[prefix])
        ++prefix;
    size_t suffix = 0;
    while (suffix < released.size() - prefix && released.rbegin()[suffix] == text.rbegin()[suffix])
        ++suffix;
    EXPECT_EQ(released.size(), prefix + suffix) << "one insertion, nothing else:\n" << text;
    // The new signature is over what the covering one signs.
    read_document_claims(text.c_str(), [&](const document_claims &claims) {
        ASSERT_EQ(1u, claims.signatures.size());
        EXPECT_TRUE(verify_release_signature(second_key().public_b64, covering(claims).message, claims.signatures[0]));
    });
}

struct RefusedCase {
    const char *name;
    std::function<std::string(const std::string &released)> document;
    std::function<std::string(const std::string &released)> line;  // after "upgrade-publish: "
    bool with_first_key = false;
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class SignRefused : public SignDocument, public testing::WithParamInterface<RefusedCase> {};

TEST_P(SignRefused, WithOneLineAndNothingSigned)
{
    const RefusedCase &c = GetParam();
    EXPECT_EQ("upgrade-publish: " + c.line(released),
              refused_line(c.document(released), (c.with_first_key ? first_key() : second_key()).private_pem));
}

std::string fixed(const char *line) { return line; }

INSTANTIATE_TEST_SUITE_P(
    Table, SignRefused,
    testing::Values(
        RefusedCase{"not_json", [](auto &) { return std::string("<html>"); },
                    [](auto &) { return fixed("version.json cannot be signed: cJSON_Parse fail.\n"); }},
        RefusedCase{"no_version_document",
                    [](auto &r) { return edited(r, [](cJSON *j) { cJSON_DeleteItemFromObject(j, "url"); }); },
                    [](auto &) { return fixed("version.json cannot be signed: version json has no string \"url\".\n"); }},
        RefusedCase{"no_covering_signature",
                    [](auto &r) {
                        return edited(r, [&](cJSON *j) { cJSON_DeleteItemFromObject(j, covering_name(r).c_str()); });
                    },
                    [](auto &r) {
                        return "version.json cannot be signed: version json is not signed: it needs \"sha256\", "
                               "\"size\" and \"" + covering_name(r) + "\".\n";
                    }},
        RefusedCase{"no_hash",
                    [](auto &r) { return edited(r, [](cJSON *j) { cJSON_DeleteItemFromObject(j, "sha256"); }); },
                    [](auto &r) {
                        return "version.json cannot be signed: version json is not signed: it needs \"sha256\", "
                               "\"size\" and \"" + covering_name(r) + "\".\n";
                    }},
        RefusedCase{"expired",
                    [](auto &r) {
                        return edited(r, [](cJSON *j) {
                            cJSON_AddStringToObject(j, "expires", "2001-01-01T00:00:00Z");
                        });
                    },
                    [](auto &) {
                        return fixed("version.json expired on 2001-01-01T00:00:00Z: every updater refuses it; "
                                     "publish it again with release.\n");
                    }},
        // A second signature of the same key would count for nothing.
        RefusedCase{"signed_by_this_key_already", [](auto &r) { return r; },
                    [](auto &) {
                        return "version.json carries the signature of this key (" + first_key().public_b64 +
                               ") already.\n";
                    },
                    true},
        RefusedCase{"listed_by_this_key_already",
                    [](auto &r) {
                        std::string once;
                        EXPECT_TRUE(sign_document("version.json", r, second_key().private_pem, &once));
                        return once;
                    },
                    [](auto &) {
                        return "version.json carries the signature of this key (" + second_key().public_b64 +
                               ") already.\n";
                    }},
        RefusedCase{"as_many_as_updaters_count",
                    [](auto &r) {
                        return edited(r, [](cJSON *j) {
                            cJSON *list = cJSON_AddArrayToObject(j, "signatures");
                            for (int i = 0; i < 32; ++i)
                                cJSON_AddItemToArray(list, cJSON_CreateString("garbage"));
                        });
                    },
                    [](auto &) {
                        return fixed("version.json cannot be signed: it carries 32 signatures, as many as updaters "
                                     "count.\n");
                    }},
        // Entries that are no signature fill the list all the same.
        RefusedCase{"full_of_other_values",
                    [](auto &r) {
                        return edited(r, [](cJSON *j) {
                            cJSON *list = cJSON_AddArrayToObject(j, "signatures");
                            for (int i = 0; i < 40; ++i)
                                cJSON_AddItemToArray(list, cJSON_CreateNumber(i));
                        });
                    },
                    [](auto &) {
                        return fixed("version.json cannot be signed: it carries 40 signatures, as many as updaters "
                                     "count.\n");
                    }},
        RefusedCase{"a_list_that_is_no_list",
                    [](auto &r) {
                        return edited(r, [](cJSON *j) { cJSON_AddStringToObject(j, "signatures", "x"); });
                    },
                    [](auto &) { return fixed("version.json cannot be signed: its \"signatures\" is no list.\n"); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SignDocument, RefusesAKeyThatIsNoEd25519Key)
{
    EXPECT_EQ("upgrade-publish: the private key is not an Ed25519 key in PEM form.\n",
              refused_line(released, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

// ---- the command: DOCUMENT replaced whole, or left as it was ----

RunResult publish(std::vector<std::string> args)
{
    args.insert(args.begin(), PUBLISH_BINARY);
    return run_program(args);
}

// Every file below dir with its kind, mode and bytes.
std::map<std::string, std::string> snapshot(const fs::path &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        struct stat st;
        lstat(entry.path().c_str(), &st);
        files[entry.path().string()] = std::to_string(st.st_mode) + ":" +
                                       (S_ISREG(st.st_mode) ? read_file(entry.path()) : "");
    }
    return files;
}

class SignCommand : public SignDocument {
public:
    fs::path document = dir / "site" / "version.json";
    fs::path second = dir / "second.key";

    void SetUp() override
    {
        SignDocument::SetUp();
        fs::create_directories(document.parent_path());
        write_file(document, released);
        chmod(document.c_str(), 0644);
        write_file(second, second_key().private_pem);
    }
};

TEST_F(SignCommand, ReplacesTheDocumentKeepingItsMode)
{
    RunResult run = publish({"sign", document.string(), second.string()});
    EXPECT_EQ(0, run.status) << run.errors;
    EXPECT_EQ(document.string() + ": signed with " + second_key().public_b64 + "\n", run.errors);
    std::string expected;
    ASSERT_TRUE(sign_document("version.json", released, second_key().private_pem, &expected));
    EXPECT_EQ(expected, read_file(document));
    struct stat st;
    ASSERT_EQ(0, lstat(document.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(Names{"version.json"}, files_in(document.parent_path())) << "no temporary left behind";
}

struct CommandCase {
    const char *name;
    // Lays out the call's files; returns the start of its line after
    // "upgrade-publish: ".
    std::function<std::string(SignCommand &, std::vector<std::string> *args)> arrange;
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class SignCommandRefused : public SignCommand, public testing::WithParamInterface<CommandCase> {};

TEST_P(SignCommandRefused, ChangesNoFile)
{
    std::vector<std::string> args = {"sign", document.string(), second.string()};
    const std::string line = GetParam().arrange(*this, &args);
    const auto before = snapshot(dir.path());
    RunResult run = publish(args);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(0u, run.errors.find("upgrade-publish: " + line)) << run.errors;
    EXPECT_EQ(1, std::count(run.errors.begin(), run.errors.end(), '\n')) << run.errors;
    EXPECT_EQ(before, snapshot(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignCommandRefused,
    testing::Values(
        CommandCase{"signed_already",
                    [](SignCommand &t, std::vector<std::string> *args) {
                        write_file(t.second, first_key().private_pem);
                        return (*args)[1] + " carries the signature of this key";
                    }},
        // Written through, a link would change another file than the one
        // named; the link and what it leads to both stay.
        CommandCase{"a_link_at_the_document",
                    [](SignCommand &t, std::vector<std::string> *args) {
                        fs::rename(t.document, t.dir / "elsewhere.json");
                        fs::create_symlink(t.dir / "elsewhere.json", t.document);
                        return (*args)[1] + " is not a regular file; not writing through it.";
                    }},
        // Not waited on: a FIFO would hold the tool up for ever.
        CommandCase{"a_fifo_at_the_document",
                    [](SignCommand &t, std::vector<std::string> *args) {
                        fs::remove(t.document);
                        EXPECT_EQ(0, mkfifo(t.document.c_str(), 0644));
                        return (*args)[1] + " is not a regular file; not writing through it.";
                    }},
        CommandCase{"no_document",
                    [](SignCommand &t, std::vector<std::string> *args) {
                        fs::remove(t.document);
                        return "cannot read " + (*args)[1] + ":";
                    }},
        CommandCase{"no_key",
                    [](SignCommand &t, std::vector<std::string> *args) {
                        fs::remove(t.second);
                        return "cannot read " + (*args)[2] + ":";
                    }},
        CommandCase{"a_public_key_file",
                    [](SignCommand &t, std::vector<std::string> *) {
                        write_file(t.second, second_key().public_b64 + "\n");
                        return std::string("the private key is not an Ed25519 key in PEM form.");
                    }}),
    [](const auto &info) { return std::string(info.param.name); });

// verify counts the keys of the key file that signed, against its
// threshold: short of it the document is refused and nothing it names is
// fetched; signed on a second machine, the release holds.
TEST_F(SignCommand, VerifyCountsTheKeysAgainstTheThreshold)
{
    TestServer server;
    const fs::path site = document.parent_path();
    serve_files(server, "/site/", site);
    server.start();
    const KeyPair third = make_keys();
    const fs::path first = dir / "first.key", key_file = dir / "release.pub";
    write_file(first, first_key().private_pem);
    write_file(key_file, "#!require-document-url\n#!threshold 2\n" + first_key().public_b64 + "\n" +
                             second_key().public_b64 + "\n" + third.public_b64 + "\n");
    fs::copy_file(package, site / "app-1.1.tar");
    fs::remove(document);
    const std::string document_url = server.url("/site/version.json");
    RunResult run = publish({"release", "--document-url", document_url, (site / "app-1.1.tar").string(), "1.1",
                             server.url("/site/app-1.1.tar"), "fixes", first.string(), document.string()});
    ASSERT_EQ(0, run.status) << run.errors;
    const int before = server.requests();

    run = publish({"verify", document_url, key_file.string()});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("signature : FAILED\n", run.output);
    EXPECT_NE(std::string::npos, run.errors.find("(version json is signed by 1 of the 2 keys release.pub asks "
                                                 "for): nothing it names is fetched"))
        << run.errors;
    EXPECT_EQ(before + 1, server.requests()) << "only the document was fetched";

    ASSERT_EQ(0, publish({"sign", document.string(), second.string()}).status);
    run = publish({"verify", document_url, key_file.string()});
    EXPECT_EQ(0, run.status) << run.output << run.errors;
    EXPECT_EQ(0u, run.output.find("signature : ok\nkeys : ok (signed by 2 keys of 3; release.pub asks for 2)\n"
                                  "version : 1.1\n"))
        << run.output;
}

}  // namespace
