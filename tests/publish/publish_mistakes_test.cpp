// A publisher's mistakes with upgrade-publish release: each gets one line
// naming the field and why, the documented exit status, and leaves every
// file as it was.
#include "check/version_document.h"
#include "process.h"
#include "publish/release_checks.h"
#include "publish/release_tool.h"
#include "release_keys.h"
#include "temp_dir.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

RunResult publish(std::vector<std::string> args)
{
    args.insert(args.begin(), PUBLISH_BINARY);
    return run_program(args);
}

// Every file below dir with its bytes and mode.
std::map<std::string, std::string> snapshot(const fs::path &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        struct stat st;
        lstat(entry.path().c_str(), &st);
        files[entry.path().string()] = std::to_string(st.st_mode) + ":" + read_file(entry.path());
    }
    return files;
}

class PublisherMistakes : public testing::Test {
protected:
    ScopedTempDir dir{"publisher mistakes"};
    std::string key = (dir / "release.key").string();
    std::string package = (dir / "app-2.0.run").string();
    std::string document = (dir / "version.json").string();
    std::string url = "https://cdn.example/pkg/app-2.0.run";
    std::string document_url = "https://cdn.example/version.json";

    // upgrade-publish with args, a release bound to where its document is
    // published, as each must be.
    RunResult release(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"--document-url", document_url});
        return publish(args);
    }

    void SetUp() override
    {
        ASSERT_EQ(0, publish({"keygen", key}).status);
        write_file(package, "#!/bin/sh\nexit 0\n");
    }

    // Publishes `version` as the document that later releases replace.
    void publish_first(const std::string &version)
    {
        RunResult run = release({"release", package, version, url, "first", key, document});
        ASSERT_EQ(0, run.status) << run.errors;
    }
};

TEST_F(PublisherMistakes, EachGetsALineAndChangesNothing)
{
    publish_first("1.9");
    const std::string empty = (dir / "empty.run").string();
    write_file(empty, "");
    const std::string not_a_key = (dir / "not-a-key").string();
    write_file(not_a_key, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    const std::string missing = (dir / "missing").string();
    const std::string rebuilt = (dir / "app-1.9-rebuilt.run").string();
    write_file(rebuilt, "#!/bin/sh\nexit 1\n");
    const std::string p = "upgrade-publish: ";
    struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string line;  // the first line on standard error
    } cases[] = {
        {"version_and_url_swapped", {"release", package, url, "2.0", "d", key, document}, 1,
         p + "the version is 35 bytes; the updater takes at most 15.\n"},
        {"version_empty", {"release", package, "", url, "d", key, document}, 1, p + "the version is empty.\n"},
        {"version_trailing_space", {"release", package, "2.0 ", url, "d", key, document}, 1,
         p + "the version holds a space, where config.ini's reader would end it: the installed version "
             "would never match it.\n"},
        {"version_leading_space", {"release", package, " 2.0", url, "d", key, document}, 1,
         p + "the version holds a space, where config.ini's reader would end it: the installed version "
             "would never match it.\n"},
        {"version_with_tab", {"release", package, "2.0\t", url, "d", key, document}, 1,
         p + "the version holds a control character.\n"},
        {"url_not_http", {"release", package, "2.0", "ftp://h/app-2.0.run", "d", key, document}, 1,
         p + "the package URL must be http:// or https://.\n"},
        {"url_too_long", {"release", package, "2.0", "https://h/" + std::string(496, 'u'), "d", key, document},
         1, p + "the package URL is 506 bytes and its index's 512; the updater takes at most 511.\n"},
        {"description_of_256", {"release", package, "2.0", url, std::string(256, 'd'), key, document}, 1,
         p + "the description is 256 bytes; the updater shows at most 255.\n"},
        {"description_not_utf8", {"release", package, "2.0", url, "caf\xe9", key, document}, 1,
         p + "the description is not UTF-8 (byte 4): the document would not be JSON.\n"},
        {"description_overlong_utf8", {"release", package, "2.0", url, "a\xc0\xaf", key, document}, 1,
         p + "the description is not UTF-8 (byte 2): the document would not be JSON.\n"},
        {"package_empty", {"release", empty, "2.0", url, "d", key, document}, 1,
         p + "the package " + empty + " is empty.\n"},
        {"package_missing", {"release", missing, "2.0", url, "d", key, document}, 1,
         p + "cannot read " + missing + ": No such file or directory.\n"},
        {"package_is_a_directory", {"release", dir.str(), "2.0", url, "d", key, document}, 1,
         p + "cannot read " + dir.str() + ": Is a directory.\n"},
        {"key_missing", {"release", package, "2.0", url, "d", missing, document}, 1,
         p + "cannot read " + missing + ": No such file or directory.\n"},
        {"key_not_a_key", {"release", package, "2.0", url, "d", not_a_key, document}, 1,
         p + "the private key is not an Ed25519 key in PEM form.\n"},
        {"document_directory_missing", {"release", package, "2.0", url, "d", key, missing + "/version.json"}, 1,
         p + "cannot write " + missing + "/version.json: No such file or directory.\n"},
        {"expires_malformed", {"release", "--expires", "30x", package, "2.0", url, "d", key, document}, 2,
         p + "--expires 30x: not a number of days (30d), of hours (12h) or a UTC time like "
             "2027-01-31T00:00:00Z.\n"},
        {"expires_passed", {"release", "--expires", "2020-01-01T00:00:00Z", package, "2.0", url, "d", key, document},
         1, p + "the expiry 2020-01-01T00:00:00Z has passed: every updater would refuse the document.\n"},
        {"unknown_option", {"release", "--channel", "beta", package, "2.0", url, "d", key, document}, 2,
         p + "unknown option --channel.\n"},
        {"rollout_without_percent", {"release", "--rollout", "10", package, "2.0", url, "d", key, document}, 1,
         p + "the rollout must be a whole percentage from 0% to 100%, like 25%.\n"},
        {"rollout_empty", {"release", "--rollout", "", package, "2.0", url, "d", key, document}, 2,
         p + "--rollout needs a value.\n"},
        {"operand_missing", {"release", package, "2.0", url, "d"}, 2, p + "release takes 5 or 6 operands, not 4.\n"},
        // Against the 1.9 that version.json holds: the updater compares bytes.
        {"ten_after_nine", {"release", package, "1.10", url, "d", key, document}, 1,
         p + "the version 1.10 does not sort after 1.9 (the version in " + document +
             ") byte by byte, as the updater compares: updaters at 1.9 would never be offered it; give "
             "--force to publish it anyway.\n"},
        // The same version with other bytes: a second 1.9 that nobody at
        // 1.9 would ever be offered.
        {"same_version_other_package", {"release", rebuilt, "1.9", url, "d", key, document}, 1,
         p + "the version 1.9 does not sort after 1.9 (the version in " + document +
             ") byte by byte, as the updater compares: updaters at 1.9 would never be offered it; give "
             "--force to publish it anyway.\n"},
        {"pre_release_after_release", {"release", package, "1.9-rc1", url, "d", key, document}, 1,
         p + "the version 1.9-rc1 sorts after 1.9 (the version in " + document +
             ") byte by byte, so updaters install it as an upgrade, but it reads as older; give --force to "
             "publish it anyway.\n"},
    };
    const auto before = snapshot(dir.path());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = release(c.args);
        EXPECT_EQ(c.status, run.status);
        EXPECT_EQ(c.line, run.errors.substr(0, run.errors.find('\n') + 1));
        if (c.status == 1)
            EXPECT_EQ(c.line, run.errors) << "one line only";
        else
            EXPECT_EQ(0u, run.errors.find(c.line + "usage: upgrade-publish release ")) << run.errors;
        EXPECT_EQ("", run.output);
        EXPECT_EQ(before, snapshot(dir.path())) << "nothing written, nothing left behind";
    }
}

// A document that is not a version document is not silently replaced; a
// link at its name is never written through.
TEST_F(PublisherMistakes, UnreadableDocumentNeedsForce)
{
    write_file(document, "<html>not found</html>");
    RunResult run = release({"release", package, "2.0", url, "d", key, document});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("upgrade-publish: cannot tell the version " + document +
                  " holds (not a version document); give --force to replace it anyway.\n",
              run.errors);
    EXPECT_FALSE(fs::exists(package + ".index"));

    run = release({"release", package, "2.0", url, "d", key, document, "--force"});
    EXPECT_EQ(0, run.status) << run.errors;
    EXPECT_NE(std::string::npos, read_file(document).find("\"lastest-version\":\t\"2.0\""));
}

// Publishing the very release again is no mistake: that is how a rollout
// widens or an expiry moves on.
TEST_F(PublisherMistakes, SameReleaseAgainIsNoMistake)
{
    publish_first("1.9");
    RunResult run = release({"release", "--rollout", "50%", package, "1.9", url, "first", key, document});
    EXPECT_EQ(0, run.status) << run.errors;
    EXPECT_NE(std::string::npos, read_file(document).find("\"rollout\":\t\"50%\""));
}

TEST_F(PublisherMistakes, ForcePublishesAnOlderVersion)
{
    publish_first("1.9");
    RunResult run = release({"release", "--force", package, "1.10", url, "d", key, document});
    EXPECT_EQ(0, run.status) << run.errors;
    EXPECT_NE(std::string::npos, read_file(document).find("\"lastest-version\":\t\"1.10\""));
    struct stat st;
    ASSERT_EQ(0, stat(document.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    ASSERT_EQ(0, stat((package + ".index").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

// Options come anywhere among the operands, as in other tools.
TEST_F(PublisherMistakes, OptionsAnywhere)
{
    RunResult run = publish({"release", package, "2.0", "--expires", "30d", url, "d", key, "--document-url",
                             "https://cdn.example/version.json", document});
    ASSERT_EQ(0, run.status) << run.errors;
    const std::string text = read_file(document);
    EXPECT_NE(std::string::npos, text.find("\"expires\":"));
    EXPECT_NE(std::string::npos, text.find("\"document\":\t\"https://cdn.example/version.json\""));
}

// The index's URL keeps the package URL's query and drops its fragment;
// the signed document names it, and the updater accepts the document.
TEST_F(PublisherMistakes, QueryAndFragmentKeepTheIndexUrlRight)
{
    const std::string with_query = "https://cdn.example/pkg/app-2.0.run?token=a/b#top";
    RunResult run = release({"release", package, "2.0", with_query, "d", key});
    // The updater saves the package under the text after the last '/': "b#top".
    ASSERT_EQ(0, run.status) << run.errors;
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(run.output.c_str()), cJSON_Delete);
    EXPECT_STREQ("https://cdn.example/pkg/app-2.0.run.index?token=a/b",
                 cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), "index")));
    upgrade_info info{};
    package_facts facts{};
    EXPECT_EQ(0, parse_upgrade_json(run.output.c_str(), info.lastest_version, info.url, info.descriptor, facts,
                                    {{public_key_of(read_file(key))}, document_url, true}));
    EXPECT_STREQ("https://cdn.example/pkg/app-2.0.run.index?token=a/b", facts.index_url);
}

TEST(ReleaseChecks, IndexUrlOfAPackageUrl)
{
    const std::pair<const char *, const char *> cases[] = {
        {"https://h/app.tar", "https://h/app.tar.index"},
        {"https://h/app.tar?t=1", "https://h/app.tar.index?t=1"},
        {"https://h/app.tar#x", "https://h/app.tar.index"},
        {"https://h/app.tar?t=a/b#x?y", "https://h/app.tar.index?t=a/b"},
        {"https://h/app.tar#x?y", "https://h/app.tar.index"},
    };
    for (const auto &[url, index] : cases)
        EXPECT_EQ(index, index_url_of(url)) << url;
}

TEST(ReleaseChecks, ReadingOrder)
{
    // {older, newer}: each pair as people read versions.
    const std::pair<const char *, const char *> cases[] = {
        {"1.9", "1.10"},       {"1.2.0-rc1", "1.2.0"}, {"1.2.0~beta", "1.2.0"}, {"1.2.0-rc1", "1.2.0-rc2"},
        {"1.2", "1.2.1"},      {"1.2.0-rc1", "1.2.0.1"}, {"1.09", "1.10"},      {"2.0a", "2.0b"},
    };
    for (const auto &[older, newer] : cases) {
        EXPECT_LT(reading_order(older, newer), 0) << older << " " << newer;
        EXPECT_GT(reading_order(newer, older), 0) << newer << " " << older;
    }
    EXPECT_EQ(0, reading_order("1.02", "1.2"));
}

TEST(ReleaseChecks, Utf8Faults)
{
    const std::pair<std::string, size_t> cases[] = {
        {"plain", std::string::npos},   {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::string::npos},
        {"caf\xe9", 3},                 {"\xc3", 0},
        {"a\xe0\x80\xaf", 1},           {"a\xed\xa0\x80", 1},  // overlong, surrogate
        {"\xf4\x90\x80\x80", 0},        {"ok\x80", 2},
    };
    for (const auto &[text, at] : cases)
        EXPECT_EQ(at, utf8_fault_at(text)) << text;
}

}  // namespace
