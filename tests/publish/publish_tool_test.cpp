#include "bytes.h"
#include "check/expiry.h"
#include "check/release_signature.h"
#include "check/version_client.h"
#include "common/settings.h"
#include "http_server.h"
#include "process.h"
#include "publish/release_tool.h"
#include "release_keys.h"
#include "temp_dir.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

RunResult publish(std::vector<std::string> args)
{
    args.insert(args.begin(), PUBLISH_BINARY);
    return run_program(args);
}

// A package with every byte value in it.
std::string package_bytes()
{
    std::string bytes = "#!/bin/sh\nexit 0\n";
    for (int i = 0; i < 1000; ++i)
        bytes += static_cast<char>(i * 7);
    return bytes;
}

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

JsonPtr parse_json(const std::string &text)
{
    return JsonPtr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

std::string string_member(const std::string &document, const char *name)
{
    JsonPtr json = parse_json(document);
    const char *value = cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), name));
    return value ? value : "";
}

// ---------------------------------------------------------------------------
// keygen

class PublishTool : public testing::Test {
protected:
    ScopedTempDir dir{"publish tool"};
    std::string key = (dir / "release.key").string();
    std::string pub = key + ".pub";
};

TEST_F(PublishTool, KeygenWritesAnOwnerOnlyPrivateKeyAndThePublicKey)
{
    RunResult run = publish({"keygen", key});
    ASSERT_EQ(0, run.status) << run.errors;

    struct stat st;
    ASSERT_EQ(0, stat(key.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    std::string printed = run.output;
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed, read_file(pub));
    EXPECT_EQ(printed, public_key_of(read_file(key)) + "\n");
    std::string raw;
    ASSERT_TRUE(decode_base64(printed.substr(0, printed.size() - 1), &raw));
    EXPECT_EQ(32u, raw.size());
}

// keygen tells where the public key goes: into the installation, not
// into a build of the updater.
TEST_F(PublishTool, KeygenSaysWhereThePublicKeyGoes)
{
    RunResult run = publish({"keygen", key});
    ASSERT_EQ(0, run.status) << run.errors;
    EXPECT_EQ("private key: " + key + " (keep it off the server and out of any repository)\n"
              "public key:  " + pub + "; copy it into the host tool's installation directory as "
              "release.pub, beside config.ini, and ship it with the host tool\n",
              run.errors);
}

// The line for release.pub, from the private key alone: a new key is listed
// beside the one in use before any release is signed with it.
TEST_F(PublishTool, PublicKeyPrintsTheLineForReleasePub)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    RunResult run = publish({"public-key", key});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(read_file(pub), run.output);
    EXPECT_EQ("", run.errors);

    for (const std::string &not_a_key : {pub, (dir / "missing").string(), dir.str()}) {
        SCOPED_TRACE(not_a_key);
        run = publish({"public-key", not_a_key});
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("", run.output);
        EXPECT_EQ("upgrade-publish: " + not_a_key + " is not a readable Ed25519 private key in PEM form.\n",
                  run.errors);
    }
}

TEST_F(PublishTool, KeygenNeverReplacesAFile)
{
    write_file(key, "an older key\n");
    RunResult run = publish({"keygen", key});
    EXPECT_NE(0, run.status);
    EXPECT_NE("", run.errors);
    EXPECT_EQ("", run.output);
    EXPECT_EQ("an older key\n", read_file(key));
    EXPECT_FALSE(fs::exists(pub));
}

TEST_F(PublishTool, KeygenNeverReplacesAPublicKeyNorLosesOne)
{
    write_file(pub, "an older public key\n");
    RunResult taken = publish({"keygen", key});
    EXPECT_NE(0, taken.status);
    EXPECT_EQ("an older public key\n", read_file(pub));
    EXPECT_FALSE(fs::exists(key)) << "no private key without its public half";

    fs::remove(pub);
    fs::create_directory(pub);  // the public key cannot be written
    RunResult unwritable = publish({"keygen", key});
    EXPECT_NE(0, unwritable.status);
    EXPECT_FALSE(fs::exists(key));
}

// ---------------------------------------------------------------------------
// release

TEST_F(PublishTool, ReleaseWritesTheSixMembersTheUpdaterAccepts)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    std::string public_b64 = read_file(pub);
    public_b64.pop_back();
    const std::string package = (dir / "app-2.0.run").string();
    const std::string document = (dir / "version.json").string();
    const std::string url = "https://cdn.example/pkg/app-2.0.run";
    write_file(package, package_bytes());

    RunResult run = publish({"release", package, "2.0", url, "new icons", key, document});
    ASSERT_EQ(0, run.status) << run.errors;
    EXPECT_EQ("", run.output);
    std::string text = read_file(document);

    JsonPtr json = parse_json(text);
    ASSERT_TRUE(cJSON_IsObject(json.get())) << text;
    std::vector<std::string> names;
    for (const cJSON *item = json->child; item; item = item->next)
        names.push_back(item->string);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"descriptor", "extras-signature", "fine-index", "fine-index-size",
                                        "index", "index-sha256", "index-size", "lastest-version", "sha256",
                                        "signature", "size", "url"}),
              names);
    // The fine index lies beside the package too, of the length named.
    EXPECT_EQ(url + ".fine", string_member(text, "fine-index"));
    EXPECT_EQ(static_cast<double>(fs::file_size(package + ".fine")),
              cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(json.get(), "fine-index-size")));
    // The chunk index lies beside the package, as the document names it.
    const std::string index = read_file(package + ".index");
    EXPECT_EQ(url + ".index", string_member(text, "index"));
    EXPECT_EQ(sha256_hex(index), string_member(text, "index-sha256"));
    EXPECT_EQ(static_cast<double>(index.size()),
              cJSON_GetNumberValue(cJSON_GetObjectItem(json.get(), "index-size")));
    EXPECT_EQ(0u, index.find("upgrade chunk index v1\n"));
    std::string sha256;
    long long size;
    ASSERT_TRUE(hash_file(package, &sha256, &size));
    EXPECT_EQ(sha256, string_member(text, "sha256"));
    EXPECT_EQ(static_cast<double>(size), cJSON_GetNumberValue(cJSON_GetObjectItem(json.get(), "size")));

    upgrade_info info{};
    package_facts facts{};
    int parsed = parse_upgrade_json(text.c_str(), info.lastest_version, info.url, info.descriptor,
                                    facts, {{public_b64}});
    EXPECT_EQ(0, parsed);
    EXPECT_STREQ("2.0", info.lastest_version);
    EXPECT_EQ(url, info.url);
    EXPECT_STREQ("new icons", info.descriptor);
    EXPECT_EQ(sha256, facts.sha256);
    EXPECT_EQ(size, facts.size);

    // Without a file to write, the same document goes to standard output.
    run = publish({"release", package, "2.0", url, "new icons", key});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(text, run.output);
}

// The document bound to where it is published: the updater started with
// that URL takes it, one started with another refuses it.
TEST_F(PublishTool, DocumentUrlIsSignedWithTheRest)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    std::string public_b64 = read_file(pub);
    public_b64.pop_back();
    const std::string package = (dir / "app-2.0.run").string();
    write_file(package, package_bytes());
    const std::string stable = "https://cdn.example/stable/version.json";

    RunResult run = publish({"release", "--document-url", stable, "--expires", "30d", package, "2.0",
                             "https://cdn.example/pkg/app-2.0.run", "d", key});
    ASSERT_EQ(0, run.status) << run.errors;
    EXPECT_EQ(stable, string_member(run.output, "document"));
    upgrade_info info{};
    package_facts facts{};
    EXPECT_EQ(0, parse_upgrade_json(run.output.c_str(), info.lastest_version, info.url, info.descriptor, facts,
                                    {{public_b64}, stable}));
    EXPECT_EQ(-1, parse_upgrade_json(run.output.c_str(), info.lastest_version, info.url, info.descriptor, facts,
                                     {{public_b64}, "https://cdn.example/beta/version.json"}));

    for (const std::string &bad : {"https://cdn.example/" + std::string(236, 'v'), stable + "\n"}) {
        run = publish({"release", "--document-url", bad, package, "2.0", "https://cdn.example/pkg/app-2.0.run",
                       "d", key});
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("upgrade-publish: the document URL must be at most 255 bytes, without control characters.\n",
                  run.errors);
    }
}

TEST_F(PublishTool, ExpiresIsWrittenAsAUtcTime)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    const std::string package = (dir / "app-2.0.run").string();
    write_file(package, package_bytes());
    const std::string url = "https://cdn.example/pkg/app-2.0.run";

    RunResult run = publish({"release", "--expires", "2030-06-01T12:00:00Z", package, "2.0", url, "d", key});
    ASSERT_EQ(0, run.status) << run.errors;
    EXPECT_EQ("2030-06-01T12:00:00Z", string_member(run.output, "expires"));

    for (const auto &[option, seconds] : {std::pair{"30d", 30 * 86400L}, std::pair{"12h", 12 * 3600L}}) {
        SCOPED_TRACE(option);
        time_t before = time(nullptr);
        run = publish({"release", "--expires", option, package, "2.0", url, "d", key});
        time_t after = time(nullptr);
        ASSERT_EQ(0, run.status) << run.errors;
        time_t when = 0;
        ASSERT_TRUE(parse_expiry(string_member(run.output, "expires"), &when)) << run.output;
        EXPECT_GE(when, before + seconds);
        EXPECT_LE(when, after + seconds);
    }
}

// The document's name may be planted as a link to a file of the publisher's.
TEST_F(PublishTool, ReleaseNeverWritesThroughALink)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    const std::string package = (dir / "app-2.0.run").string();
    write_file(package, package_bytes());
    const fs::path victim = dir / "victim";
    write_file(victim, "precious\n");
    const fs::path document = dir / "version.json";
    fs::create_symlink(victim, document);

    RunResult run = publish({"release", package, "2.0", "https://cdn.example/app-2.0.run", "d", key,
                             document.string()});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("upgrade-publish: " + document.string() + " is not a regular file; not writing through it.\n",
              run.errors);
    EXPECT_EQ("precious\n", read_file(victim));
    EXPECT_TRUE(fs::is_symlink(document));

    // A regular file there is replaced whole, and nothing else is left.
    fs::remove(document);
    write_file(document, "old document");
    run = publish({"release", package, "2.0", "https://cdn.example/app-2.0.run", "d", key,
                   document.string()});
    EXPECT_EQ(0, run.status) << run.errors;
    EXPECT_EQ("2.0", string_member(read_file(document), "lastest-version"));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read,
              fs::status(document).permissions());
    size_t files = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    EXPECT_EQ(7u, files) << "key, key.pub, package, its index, its fine index, victim, document";
}

// Help goes to standard output with status 0; a wrong call prints the usage
// of what was called on standard error with status 2.
TEST_F(PublishTool, GivesHelpAndUsageAsACommandLineTool)
{
    const std::string keygen = "upgrade-publish keygen PRIVATE_KEY_FILE\n";
    const std::string public_key = "upgrade-publish public-key PRIVATE_KEY_FILE\n";
    const std::string release = "upgrade-publish release [--expires WHEN] [--document-url DOCUMENT_URL] "
                                "PACKAGE VERSION URL DESCRIPTION PRIVATE_KEY_FILE [DOCUMENT]\n";
    const std::string verify = "upgrade-publish verify URL [PUBLIC_KEY]\n";
    const std::string all = "usage: " + keygen + "       " + public_key + "       " + release + "       " +
                            verify + "       upgrade-publish --help\n\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string output, errors;  // errors: its start, for the full usage
    } cases[] = {
        {{"--help"}, 0, all, ""},
        {{"-h"}, 0, all, ""},
        {{"keygen", "--help"}, 0, "usage: " + keygen, ""},
        {{"release", "-h"}, 0, "usage: " + release, ""},
        {{"verify", "--help"}, 0, "usage: " + verify, ""},
        {{}, 2, "", all},
        {{"--version"}, 2, "", all},
        {{"sign", "x"}, 2, "", all},
        {{"--help", "release"}, 2, "", all},
        {{"keygen"}, 2, "", "usage: " + keygen},
        {{"keygen", "a", "b"}, 2, "", "usage: " + keygen},
        {{"public-key", "--help"}, 0, "usage: " + public_key, ""},
        {{"public-key"}, 2, "", "usage: " + public_key},
        {{"public-key", "a", "b"}, 2, "", "usage: " + public_key},
        {{"release", "--document-url", "p", "1.0", "https://h/p", "d"}, 2, "", "usage: " + release},
        {{"release", "--document-url", "", "p", "1.0", "https://h/p", "d", "k"}, 2, "", "usage: " + release},
        {{"release", "--document-url", "u", "--document-url", "u", "p", "1.0", "https://h/p", "d", "k"}, 2, "",
         "usage: " + release},
        {{"release", "--expires", "30d", "--expires", "30d", "p", "1.0", "https://h/p", "d", "k"}, 2, "",
         "usage: " + release},
        {{"release", "p", "1.0", "https://h/p", "d"}, 2, "", "usage: " + release},
        {{"release", "--expires", "soon", "p", "1.0", "https://h/p", "d", "k"}, 2, "", "usage: " + release},
        {{"verify"}, 2, "", "usage: " + verify},
        {{"verify", "u", "k", "x"}, 2, "", "usage: " + verify},
    };
    for (const auto &c : cases) {
        std::ostringstream line;
        for (const auto &a : c.args)
            line << a << ' ';
        SCOPED_TRACE(line.str());
        RunResult run = publish(c.args);
        EXPECT_EQ(c.status, run.status);
        if (c.status == 0) {
            EXPECT_EQ(0u, run.output.find(c.output)) << run.output;
            EXPECT_EQ("", run.errors);
        } else {
            EXPECT_EQ("", run.output);
            EXPECT_EQ(0u, run.errors.find(c.errors)) << run.errors;
        }
    }
}

TEST_F(PublishTool, BadArgumentsFailWithALineOnStandardError)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    const std::string package = (dir / "app-2.0.run").string();
    write_file(package, package_bytes());
    const std::string url = "https://cdn.example/pkg/app-2.0.run";
    const std::string missing = (dir / "missing").string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"sign", package},
        {"keygen"},
        {"keygen", key + "2", "extra"},
        {"release", package, "2.0", url, "d"},
        {"release", package, "2.0", url, "d", key, "doc.json", "extra"},
        {"release", missing, "2.0", url, "d", key},
        {"release", package, "2.0", url, "d", missing},
        {"release", package, "2.0", url, "d", package},  // no key in it
        {"release", package, std::string(16, '2'), url, "d", key},
        {"release", package, "2.0", "ftp://cdn.example/app-2.0.run", "d", key},
        {"release", package, "2.0", url, "d", key, missing + "/version.json"},
        {"release", package, "2.0\n", url, "d", key},
        {"release", package, "2.0", "https://cdn.example/pkg/", "d", key},
        {"release", package, "2.0", "https://cdn.example/pkg/config.ini", "d", key},
        {"release", "--expires", "30d", package, "2.0", url, "d"},
        {"release", "--expires", package, "2.0", url, "d", key},
        {"release", "--expires", "soon", package, "2.0", url, "d", key},
        {"release", "--expires", "0d", package, "2.0", url, "d", key},
        {"release", "--expires", "30m", package, "2.0", url, "d", key},
        {"release", "--expires", "2027-02-30T00:00:00Z", package, "2.0", url, "d", key},
        {"release", "--expires", "2020-01-01T00:00:00Z", package, "2.0", url, "d", key},  // passed
        {"verify"},
        {"verify", "http://127.0.0.1:9/version.json", "key", "extra"},
    };
    for (const auto &args : cases) {
        std::ostringstream line;
        for (const auto &a : args)
            line << a.substr(0, 20) << ' ';
        SCOPED_TRACE(line.str());
        RunResult run = publish(args);
        ASSERT_TRUE(run.status.has_value());
        EXPECT_NE(0, *run.status);
        EXPECT_NE("", run.errors);
        EXPECT_EQ("", run.output);
    }
    EXPECT_FALSE(fs::exists(key + "2"));
}

// ---------------------------------------------------------------------------
// verify

// The first word after "NAME : " on each line of verify's report.
std::map<std::string, std::string> verdicts(const std::string &report)
{
    std::map<std::string, std::string> found;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(" : ");
        if (colon == std::string::npos)
            continue;
        std::string rest = line.substr(colon + 3);
        found[line.substr(0, colon)] = rest.substr(0, rest.find(' '));
    }
    return found;
}

// A publisher's server: the version document and the package, as static files.
class VerifyRelease : public testing::Test {
protected:
    KeyPair keys = make_keys();
    ScopedTempDir dir{"verify"};
    std::string package_path = (dir / "app-2.0.run").string();
    std::mutex mutex;
    std::string served_document, served_package;
    std::string served_index;  // "" serves the index that release wrote
    bool endless_package = false;
    // Last, so that it stops before anything its handlers read goes.
    TestServer server;

    void SetUp() override
    {
        write_file(package_path, package_bytes());
        server.http().Get("/pkg/app-2.0.run.index", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(mutex);
            res.set_content(served_index.empty() ? read_file(package_path + ".index") : served_index,
                            "text/plain");
        });
        server.http().Get("/version.json", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(mutex);
            res.set_content(served_document, "application/json");
        });
        server.http().Get("/pkg/app-2.0.run", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(mutex);
            if (endless_package) {
                // Bytes for as long as the client reads.
                res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink &sink) {
                    static const std::string block(64 << 10, '\0');
                    return sink.write(block.data(), block.size());
                });
                return;
            }
            res.set_content(served_package, "application/octet-stream");
        });
        server.start();
    }

    // The release document for the package on disk, signed with `signer`.
    std::string document(const KeyPair &signer)
    {
        return make_release_document(package_path, "2.0", server.url("/pkg/app-2.0.run"),
                                     "new icons", signer.private_pem);
    }

    void serve(const std::string &document, const std::string &package)
    {
        std::lock_guard lock(mutex);
        served_document = document;
        served_package = package;
    }

    RunResult verify(const std::vector<std::string> &key_argument)
    {
        std::vector<std::string> args = {"verify", server.url("/version.json")};
        args.insert(args.end(), key_argument.begin(), key_argument.end());
        return publish(args);
    }
};

TEST_F(VerifyRelease, GoodReleaseHolds)
{
    serve(document(keys), package_bytes());
    RunResult run = verify({keys.public_b64});
    EXPECT_EQ(0, run.status) << run.output << run.errors;
    std::map<std::string, std::string> found = verdicts(run.output);
    EXPECT_EQ("ok", found["signature"]);
    EXPECT_EQ("ok", found["size"]);
    EXPECT_EQ("ok", found["sha256"]);
    EXPECT_EQ("ok", found["index"]);
}

TEST_F(VerifyRelease, EachFaultIsNamed)
{
    const std::string good_document = document(keys);
    std::string flipped = package_bytes();
    flipped[500] ^= 0x01;
    // The signature that this updater verifies: the one over the extras.
    std::string signature = string_member(good_document, "extras-signature");
    std::string bytes;
    ASSERT_TRUE(decode_base64(signature, &bytes));
    bytes[7] ^= 0x01;
    std::string altered = good_document;
    altered.replace(altered.find(signature), signature.size(), encode_base64(bytes));
    // An index of one-byte chunks put in the signed one's place: chunking the
    // package by it would take a record per byte.
    const std::string tiny_chunks = "upgrade chunk index v1\nchunking 1 1 1\nsize 1\n0 1 " +
                                    sha256_hex(package_bytes().substr(0, 1)) + "\n";
    JsonPtr json = parse_json(good_document);
    cJSON_ReplaceItemInObject(json.get(), "index-size", cJSON_CreateNumber(static_cast<double>(tiny_chunks.size())));
    cJSON_ReplaceItemInObject(json.get(), "index-sha256", cJSON_CreateString(sha256_hex(tiny_chunks).c_str()));
    std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_Print(json.get()), cJSON_free);
    const std::string index_swapped = printed.get();

    struct {
        const char *name;
        std::string document, package;
        const char *signature, *size, *sha256, *index;
        std::string index_text = "";
    } cases[] = {
        {"package_byte_flipped", good_document, flipped, "ok", "ok", "FAILED", "FAILED"},
        {"package_one_byte_longer", good_document, package_bytes() + "x", "ok", "FAILED", "FAILED",
         "FAILED"},
        {"signed_by_another_key", document(make_keys()), package_bytes(), "FAILED", "ok", "ok", "ok"},
        {"signature_altered", altered, package_bytes(), "FAILED", "ok", "ok", "ok"},
        {"index_altered", good_document, package_bytes(), "ok", "ok", "ok", "FAILED",
         read_file(package_path + ".index") + "\n"},
        {"index_replaced", good_document, package_bytes(), "ok", "ok", "ok", "FAILED", "not an index"},
        {"index_of_one_byte_chunks_unsigned", index_swapped, package_bytes(), "FAILED", "ok", "ok", "FAILED",
         tiny_chunks},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.document, c.package);
        {
            std::lock_guard lock(mutex);
            served_index = c.index_text;
        }
        RunResult run = verify({keys.public_b64});
        EXPECT_EQ(1, run.status);
        std::map<std::string, std::string> found = verdicts(run.output);
        EXPECT_EQ(c.signature, found["signature"]) << run.output;
        EXPECT_EQ(c.size, found["size"]);
        EXPECT_EQ(c.sha256, found["sha256"]);
        EXPECT_EQ(c.index, found["index"]);
    }
}

// A package that never ends is cut off soon after the size its document
// names, not written until the disk is full.
TEST_F(VerifyRelease, APackageWithoutEndIsCutOff)
{
    serve(document(keys), "");
    {
        std::lock_guard lock(mutex);
        endless_package = true;
    }
    RunResult run = verify({keys.public_b64});
    EXPECT_EQ(1, run.status);
    const long long size = static_cast<long long>(package_bytes().size());
    EXPECT_NE(std::string::npos,
              run.output.find("package : FAILED (more than " + std::to_string(size + (1 << 20)) +
                              " bytes came, the document says " + std::to_string(size) + ")\n"))
        << run.output;
}

TEST_F(VerifyRelease, NeedsAKey)
{
    if (!settings.release_public_key.empty())
        GTEST_SKIP() << "this build holds a release key";
    serve(document(keys), package_bytes());
    RunResult run = verify({});
    EXPECT_EQ(2, run.status);
    EXPECT_NE("", run.errors);
    EXPECT_EQ(0, server.requests());
}

}  // namespace
