// upgrade-publish verify against a real server on 127.0.0.1: what it reports,
// and how little it takes from a server that is not to be trusted.
#include "bytes.h"
#include "check/release_signature.h"
#include "common/settings.h"
#include "http_server.h"
#include "json_text.h"
#include "process.h"
#include "publish/release_tool.h"
#include "release_keys.h"
#include "temp_dir.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A package with every byte value in it.
std::string package_bytes()
{
    std::string bytes = "#!/bin/sh\nexit 0\n";
    for (int i = 0; i < 1000; ++i)
        bytes += static_cast<char>(i * 7);
    return bytes;
}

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

// How the package's server answers.
enum class package_mode {
    ranges,     // the package as a static file, ranges answered
    no_ranges,  // the whole package whatever was asked, as python's http.server
    endless,    // bytes for as long as the client reads, without a length
    stalled,    // some bytes, then nothing until the client goes
};

// How the fine index's server answers.
enum class fine_mode {
    served,     // the file release wrote, ranges answered
    missing,    // not uploaded: 404
    no_ranges,  // the whole file whatever was asked
    short_one,  // a byte short of the signed size
    altered,    // a byte of a section changed
    other,      // not a fine index at all, of the signed size
};

// A publisher's server: the version document and the package, as static
// files or as a hostile server sends them.
class VerifyRelease : public testing::Test {
protected:
    KeyPair keys = make_keys();
    ScopedTempDir dir{"verify"};
    std::string package_path = (dir / "app-2.0.run").string();
    // verify's temporary directory goes here (TMPDIR), to be seen empty.
    fs::path temp = dir / "tmp";
    std::mutex mutex;
    std::string served_document, served_package;
    std::string served_index;  // "" serves the index that release wrote
    package_mode mode = package_mode::ranges;
    fine_mode fine = fine_mode::served;
    // What the compact index's and its sections' URLs serve; unset, the
    // files release wrote, and "" a 404.
    std::optional<std::string> served_compact, served_sections;
    std::atomic<int> package_requests{0};
    // Last, so that it stops before anything its handlers read goes.
    TestServer server;

    void SetUp() override
    {
        fs::create_directory(temp);
        write_file(package_path, package_bytes());
        server.http().Get("/pkg/app-2.0.run.index", [this](const test_http::Request &, test_http::Response &res) {
            std::lock_guard lock(mutex);
            res.set_content(served_index.empty() ? read_file(package_path + ".index") : served_index,
                            "text/plain");
        });
        server.http().Get("/pkg/app-2.0.run.fine", [this](const test_http::Request &, test_http::Response &res) {
            std::lock_guard lock(mutex);
            serve_fine(res);
        });
        for (const auto &[suffix, served] : {std::pair{".cindex", &served_compact},
                                             std::pair{".csections", &served_sections}}) {
            const std::string name = suffix;
            auto *file = served;
            server.http().Get("/pkg/app-2.0.run" + name, [this, name, file](const test_http::Request &,
                                                                            test_http::Response &res) {
                std::lock_guard lock(mutex);
                const std::string body = file->value_or(read_file(package_path + name));
                if (body.empty())
                    res.status = 404;
                else
                    res.set_content(body, "application/octet-stream");
            });
        }
        server.http().Get("/version.json", [this](const test_http::Request &, test_http::Response &res) {
            std::lock_guard lock(mutex);
            res.set_content(served_document, "application/json");
        });
        server.http().Get("/pkg/app-2.0.run", [this](const test_http::Request &, test_http::Response &res) {
            ++package_requests;
            std::lock_guard lock(mutex);
            serve_package(res);
        });
        server.start();
    }

    void serve_package(test_http::Response &res)
    {
        const std::string package = served_package;
        switch (mode) {
        case package_mode::ranges:
            res.set_content(package, "application/octet-stream");
            return;
        case package_mode::no_ranges:
            // A chunked body is never cut to the ranges asked for.
            res.set_chunked_content_provider("application/octet-stream",
                                             [package](size_t offset, test_http::DataSink &sink) {
                                                 if (offset < package.size())
                                                     return sink.write(package.data() + offset,
                                                                       package.size() - offset);
                                                 sink.done();
                                                 return true;
                                             });
            return;
        case package_mode::endless:
            res.set_chunked_content_provider("application/octet-stream", [](size_t, test_http::DataSink &sink) {
                static const std::string block(64 << 10, '\0');
                return sink.write(block.data(), block.size());
            });
            return;
        case package_mode::stalled:
            res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, test_http::DataSink &sink) {
                if (offset == 0)
                    return sink.write("#!/bin/sh\n", 10);
                server.hold(std::chrono::seconds(20));
                return false;
            });
            return;
        }
    }

    void serve_fine(test_http::Response &res)
    {
        std::string bytes = read_file(package_path + ".fine");
        switch (fine) {
        case fine_mode::served:
            break;
        case fine_mode::missing:
            res.status = 404;
            return;
        case fine_mode::no_ranges:
            res.set_chunked_content_provider("application/octet-stream",
                                             [bytes](size_t offset, test_http::DataSink &sink) {
                                                 if (offset < bytes.size())
                                                     return sink.write(bytes.data() + offset, bytes.size() - offset);
                                                 sink.done();
                                                 return true;
                                             });
            return;
        case fine_mode::short_one:
            bytes.pop_back();
            break;
        case fine_mode::altered:
            bytes.back() ^= 0x01;  // the last entry's hash
            break;
        case fine_mode::other:
            bytes = std::string(bytes.size(), 'x');
            break;
        }
        res.set_content(bytes, "application/octet-stream");
    }

    // The release document for the package on disk, signed with `signer`.
    std::string document(const KeyPair &signer)
    {
        return make_release_document(package_path, "2.0", server.url("/pkg/app-2.0.run"),
                                     "new icons", signer.private_pem);
    }

    void serve(const std::string &document, const std::string &package, package_mode how = package_mode::ranges)
    {
        std::lock_guard lock(mutex);
        served_document = document;
        served_package = package;
        mode = how;
    }

    std::vector<std::string> verify_args(const std::vector<std::string> &key_argument)
    {
        std::vector<std::string> args = {PUBLISH_BINARY, "verify", server.url("/version.json")};
        args.insert(args.end(), key_argument.begin(), key_argument.end());
        return args;
    }

    RunResult verify(const std::vector<std::string> &key_argument)
    {
        return run_program(verify_args(key_argument), "", {"TMPDIR=" + temp.string()});
    }
};

// What users read, each language on one line of its own, and the
// description everybody else reads.
TEST_F(VerifyRelease, ShowsTheDescriptionInEveryLanguage)
{
    release_extras extras;
    extras.descriptions = {{"pt-BR", "Novos \u00edcones"}, {"de", "Neue Symbole\nund mehr"}};
    serve(make_release_document(package_path, "2.0", server.url("/pkg/app-2.0.run"), "new icons",
                                keys.private_pem, "", "", extras),
          package_bytes());
    RunResult run = verify({keys.public_b64});
    EXPECT_EQ(0, run.status) << run.output << run.errors;
    const std::string shown = "package : " + server.url("/pkg/app-2.0.run") +
                              "\ndescription : new icons\ndescription de : Neue Symbole\\nund mehr\n"
                              "description pt_BR : Novos \u00edcones\nsize : ok";
    EXPECT_NE(std::string::npos, run.output.find(shown)) << run.output;
}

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
    EXPECT_EQ("ok", found["ranges"]);
    EXPECT_EQ("ok", found["fine index"]);
    EXPECT_EQ("none", found["VERSION file"]) << "a package without one is fine";
    EXPECT_EQ("", run.errors);
    EXPECT_TRUE(fs::is_empty(temp));
}

// A fine index that is not uploaded, not of the signed size, not the
// package's, or not served by range is named; upgrades would still work,
// but every changed chunk would come whole.
TEST_F(VerifyRelease, ChecksTheFineIndexAsUpdatersFetchIt)
{
    const std::string good_document = document(keys);
    const struct {
        const char *name;
        fine_mode mode;
        std::string said;
    } cases[] = {
        {"missing", fine_mode::missing,
         "fine index : FAILED (cannot fetch " + server.url("/pkg/app-2.0.run.fine") +
             " (HTTP 404): upload app-2.0.run.fine beside the package; upgrades download each changed "
             "chunk whole)\n"},
        {"short", fine_mode::short_one, "fine index : FAILED (not of the signed size (expected "},
        {"altered", fine_mode::altered, "fine index : FAILED (it does not describe the package;"},
        {"other", fine_mode::other, "fine index : FAILED (not the fine index of this release ("},
        {"no_ranges", fine_mode::no_ranges,
         "fine index : FAILED (its server does not answer range requests for it: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        serve(good_document, package_bytes());
        {
            std::lock_guard lock(mutex);
            fine = c.mode;
        }
        RunResult run = verify({keys.public_b64});
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("ok", verdicts(run.output)["ranges"]) << "the package's own checks all hold";
        EXPECT_NE(std::string::npos, run.output.find(c.said)) << run.output;
        EXPECT_EQ("", run.errors);
        EXPECT_TRUE(fs::is_empty(temp));
    }
}

// The compact index and its sections must be there and be what release
// writes for this package; the sections served by range.
TEST_F(VerifyRelease, ChecksTheCompactIndexAndItsSections)
{
    const std::string good_document = document(keys);
    const std::string compact = read_file(package_path + ".cindex");
    const std::string sections = read_file(package_path + ".csections");
    std::string altered = sections;
    altered[altered.size() / 2] ^= 0x01;
    const struct {
        const char *name;
        std::optional<std::string> compact, sections;
        std::string said;
    } cases[] = {
        {"missing", "", std::nullopt,
         "compact index : FAILED (cannot fetch " + server.url("/pkg/app-2.0.run.cindex") +
             " (HTTP 404); updaters fetch the chunk index)\n"},
        {"other", std::string(compact.size(), 'x'), std::nullopt,
         "compact index : FAILED (it does not describe the package; updaters fetch the chunk index)\n"},
        {"sections_missing", std::nullopt, "",
         "compact index : FAILED (its sections: cannot fetch " + server.url("/pkg/app-2.0.run.csections") +
             " (HTTP 404); updaters fetch the chunk index)\n"},
        {"sections_altered", std::nullopt, altered,
         "compact index : FAILED (its sections: it does not describe the package; updaters fetch the chunk "
         "index)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        serve(good_document, package_bytes());
        {
            std::lock_guard lock(mutex);
            served_compact = c.compact;
            served_sections = c.sections;
        }
        RunResult run = verify({keys.public_b64});
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("ok", verdicts(run.output)["fine index"]) << "the checks before it all hold";
        EXPECT_NE(std::string::npos, run.output.find(c.said)) << run.output;
        EXPECT_EQ("", run.errors);
        EXPECT_TRUE(fs::is_empty(temp));
    }
}

// The package's VERSION file must say the signed version: an install
// script that reads it would record another, and the release would be
// offered again at every start.
TEST_F(VerifyRelease, ChecksThePackagesVersionFile)
{
    for (const auto &[says, verdict] : {std::pair{"2.0", "ok (2.0)"}, std::pair{"1.9", "FAILED"}}) {
        SCOPED_TRACE(says);
        const fs::path tree = dir / ("tree-" + std::string(says));
        fs::create_directories(tree / "bin");
        write_file(tree / "bin/tool", "#!/bin/sh\n");
        write_file(tree / "VERSION", std::string(says) + "\n");
        RunResult tar = run_program({"/usr/bin/tar", "-czf", package_path, "-C", tree.string(), "."});
        ASSERT_EQ(0, tar.status) << tar.errors;
        serve(document(keys), read_file(package_path));
        RunResult run = verify({keys.public_b64});
        const bool holds = std::string(verdict) != "FAILED";
        EXPECT_EQ(holds ? 0 : 1, run.status) << run.output << run.errors;
        EXPECT_NE(std::string::npos, run.output.find("VERSION file : " + std::string(verdict)))
            << run.output;
        if (!holds) {
            EXPECT_NE(std::string::npos, run.output.find("says \"1.9\", not 2.0")) << run.output;
            EXPECT_EQ("", verdicts(run.output)["index"]) << "verify stops there";
        }
    }
}

// A key argument that names a file is read as the installation reads
// release.pub; anything else must be a key, and is refused as none.
TEST_F(VerifyRelease, TakesAKeyFileByItsName)
{
    serve(document(keys), package_bytes());
    const fs::path plain = dir / "plain.pub", bound = dir / "release.key.pub", private_key = dir / "release.key";
    write_file(plain, "# the release key\n" + keys.public_b64 + "\n");
    write_file(bound, "#!require-document-url\n" + keys.public_b64 + "\n");
    write_file(private_key, keys.private_pem);

    RunResult run = verify({plain.string()});
    EXPECT_EQ(0, run.status) << run.output << run.errors;
    run = verify({bound.string()});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("signature : FAILED\n", run.output) << "its options hold too";
    EXPECT_NE(std::string::npos, run.errors.find("bound to no URL, and release.pub asks for one")) << run.errors;

    const std::string missing = (dir / "missing.pub").string();
    const struct {
        std::string argument, line;
    } refused[] = {
        {missing, missing + " is neither a public key (base64 of 32 bytes) nor a key file (No such file or "
                            "directory).\n"},
        {"release.key.pub", "release.key.pub is neither a public key (base64 of 32 bytes) nor a key file (No such "
                            "file or directory).\n"},
        {private_key.string(), private_key.string() + " is no public key file: line 1 is not an Ed25519 public "
                                                      "key (it holds a private key; give its .pub, or "
                                                      "release.pub).\n"},
        {dir.str(), "cannot read the key file " + dir.str() + ": Is a directory.\n"},
        {keys.public_b64.substr(4), keys.public_b64.substr(4) + " is neither a public key (base64 of 32 bytes) "
                                                                 "nor a key file (No such file or directory).\n"},
    };
    const int requests = server.requests();
    for (const auto &c : refused) {
        SCOPED_TRACE(c.argument);
        run = verify({c.argument});
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.output);
        EXPECT_EQ(0u, run.errors.find("upgrade-publish: " + c.line)) << run.errors;
    }
    EXPECT_EQ(requests, server.requests()) << "nothing fetched without a key";
}

// Each fault is named, and verify stops there: "" marks a check not made.
TEST_F(VerifyRelease, EachFaultIsNamed)
{
    const std::string good_document = document(keys);
    std::string flipped = package_bytes();
    flipped[500] ^= 0x01;
    // The signature this updater checks: the one over the signed members,
    // which covers everything else too.
    std::string signature = string_member(good_document, "members-signature");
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
        {"package_byte_flipped", good_document, flipped, "ok", "ok", "FAILED", ""},
        {"package_one_byte_longer", good_document, package_bytes() + "x", "ok", "FAILED", "", ""},
        {"package_one_byte_shorter", good_document, package_bytes().substr(1), "ok", "FAILED", "", ""},
        {"signed_by_another_key", document(make_keys()), package_bytes(), "FAILED", "", "", ""},
        {"signature_altered", altered, package_bytes(), "FAILED", "", "", ""},
        {"index_altered", good_document, package_bytes(), "ok", "ok", "ok", "FAILED",
         read_file(package_path + ".index") + "\n"},
        {"index_replaced", good_document, package_bytes(), "ok", "ok", "ok", "FAILED", "not an index"},
        {"index_of_one_byte_chunks_unsigned", index_swapped, package_bytes(), "FAILED", "", "", "",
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
        EXPECT_EQ("", found["ranges"]);
        EXPECT_TRUE(fs::is_empty(temp));
    }
}

// A forged document names a package without end: verify refuses the
// document and never asks for the package.
TEST_F(VerifyRelease, StopsAtARefusedSignature)
{
    serve(document(make_keys()), "", package_mode::endless);
    RunResult run = verify({keys.public_b64});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("signature : FAILED\n", run.output);
    EXPECT_EQ("upgrade-publish: the version document is refused (version json signature does not verify): "
              "nothing it names is fetched.\n",
              run.errors);
    EXPECT_EQ(0, package_requests.load());
    EXPECT_TRUE(fs::is_empty(temp));
}

// A signed document whose package never ends is cut off at the signed
// size, not written until the disk is full.
TEST_F(VerifyRelease, APackageWithoutEndIsCutOffAtTheSignedSize)
{
    serve(document(keys), "", package_mode::endless);
    RunResult run = verify({keys.public_b64});
    EXPECT_EQ(1, run.status);
    const long long size = static_cast<long long>(package_bytes().size());
    EXPECT_NE(std::string::npos,
              run.output.find("size : FAILED (package size mismatch: more than the " + std::to_string(size) +
                              " bytes promised)\n"))
        << run.output;
    EXPECT_TRUE(fs::is_empty(temp));
}

// python's http.server answers every range request with the whole file:
// the release holds, but no differential upgrade can come from there.
TEST_F(VerifyRelease, SaysWhenTheServerIgnoresRanges)
{
    serve(document(keys), package_bytes(), package_mode::no_ranges);
    RunResult run = verify({keys.public_b64});
    EXPECT_EQ(1, run.status);
    std::map<std::string, std::string> found = verdicts(run.output);
    EXPECT_EQ("ok", found["sha256"]);
    EXPECT_EQ("ok", found["index"]);
    EXPECT_EQ("FAILED", found["ranges"]) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("differential upgrades cannot work from it")) << run.output;
}

// Interrupted while the package comes, verify leaves no temporary file
// and ends by the signal, as a shell expects.
TEST_F(VerifyRelease, InterruptedItRemovesItsTemporaryFiles)
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        serve(document(keys), "", package_mode::stalled);
        Child child(verify_args({keys.public_b64}), "", {"TMPDIR=" + temp.string()});
        ASSERT_TRUE(child.wait_for_output("package : "));
        // The first bytes are written before the server holds still.
        ASSERT_TRUE(wait_until([&] {
            for (const auto &entry : fs::recursive_directory_iterator(temp))
                if (entry.is_regular_file() && entry.file_size() > 0)
                    return true;
            return false;
        }));
        ASSERT_EQ(0, kill(child.pid(), signal_number));
        EXPECT_EQ(-signal_number, child.wait());
        EXPECT_TRUE(fs::is_empty(temp)) << *fs::directory_iterator(temp);
    }
}

// The key as "$(cat release.pub)" gives it: an unbound document, which the
// key file refuses, is refused here too, and only there.
TEST_F(VerifyRelease, HoldsTheDocumentToTheKeyFilesText)
{
    serve(document(keys), package_bytes());
    RunResult run = verify({"#!require-document-url\n" + keys.public_b64});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("signature : FAILED\n", run.output);
    EXPECT_EQ("upgrade-publish: the version document is refused (version json is bound to no URL, and "
              "release.pub asks for one): nothing it names is fetched.\n",
              run.errors);
    EXPECT_EQ(0, package_requests.load());

    run = verify({"# the release key\n" + keys.public_b64});
    EXPECT_EQ(0, run.status) << run.output << run.errors;
    EXPECT_EQ("ok", verdicts(run.output)["signature"]);

    run = verify({"#!require-document-uri\n" + keys.public_b64});
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(0u, run.errors.find("upgrade-publish: the public key is no key file's text: line 1 is an unknown "
                                  "option.\n"))
        << run.errors;
}

TEST_F(VerifyRelease, NeedsAKey)
{
    if (!settings.release_public_key.empty())
        GTEST_SKIP() << "this build holds a release key";
    serve(document(keys), package_bytes());
    RunResult run = verify({});
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(0u, run.errors.find("upgrade-publish: verify needs the public key")) << run.errors;
    EXPECT_EQ(0, server.requests());
}

}  // namespace
