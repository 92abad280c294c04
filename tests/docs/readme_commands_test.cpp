// The README's quick starts, typed as a newcomer types them: the publisher's
// makes a key and a signed release, the user's lays out an installation
// that accepts it. Each block runs under /bin/sh in a fresh directory whose
// build/ is this build and whose HOME is its own, so the README's text is
// exactly what a user types. A line marked as needing the network or
// opening the window is left out; what it would find is checked here.
#include "bytes.h"
#include "check/release_keys.h"
#include "check/version_document.h"
#include "http_server.h"
#include "json_text.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cJSON.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <variant>

namespace fs = std::filesystem;

namespace {

const char *const kLeftOutMarks[] = {"# needs the network", "# opens the window"};

// The first ```sh block after the line `heading`, its marked lines left
// out; "" when there is none.
std::string quick_start(const std::string &readme, const std::string &heading)
{
    size_t at = readme.find("\n" + heading + "\n");
    if (at == std::string::npos)
        return "";
    size_t begin = readme.find("\n```sh\n", at);
    size_t end = begin == std::string::npos ? begin : readme.find("\n```\n", begin + 7);
    if (end == std::string::npos)
        return "";
    std::istringstream lines(readme.substr(begin + 7, end - begin - 6));
    std::string typed, line;
    while (std::getline(lines, line)) {
        bool left_out = false;
        for (const char *mark : kLeftOutMarks)
            left_out = left_out || line.ends_with(mark);
        if (!left_out)
            typed += line + "\n";
    }
    return typed;
}

// The first capture of pattern in text, with a leading "~" read as home.
std::string operand(const std::string &text, const std::string &pattern, const fs::path &home)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return "";
    std::string found = m[1];
    return found.starts_with("~/") ? (home / found.substr(2)).string() : found;
}

class ReadmeCommands : public testing::Test {
protected:
    void SetUp() override
    {
        readme = read_file(fs::path(SOURCE_DIR) / "README.md");
        ASSERT_FALSE(readme.empty()) << "README.md not found under " << SOURCE_DIR;
        fs::create_directory(home);
        fs::create_directory_symlink(BUILD_DIR, dir / "build");
    }

    // Runs the block as typed; every line must succeed.
    void type(const std::string &block)
    {
        ASSERT_FALSE(block.empty()) << "no quick start found in README.md";
        RunResult typed = run_program({"/bin/sh", "-eu", "-c", block}, dir.str(),
                                      {"HOME=" + home.string()}, std::chrono::seconds(120));
        ASSERT_EQ(typed.status, 0) << block << typed.output << typed.errors;
    }

    std::string readme;
    ScopedTempDir dir{"readme commands"};
    fs::path home = dir / "home";
};

TEST_F(ReadmeCommands, ThePublishersQuickStartSignsARelease)
{
    const std::string block = quick_start(readme, "## Publishing a release: a quick start");
    ASSERT_NO_FATAL_FAILURE(type(block));

    const std::string document_url = operand(block, R"(--document-url (\S+))", home);
    ASSERT_FALSE(document_url.empty()) << block;
    std::vector<std::string> keys;
    std::string why;
    bool binding_required = false;
    ASSERT_TRUE(parse_release_keys(read_file(dir / "release.key.pub"), &keys, &why, &binding_required))
        << why;
    struct stat key{};
    ASSERT_EQ(stat((dir / "release.key").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 07777, 0600u) << "the private key is readable by others";

    // As an installation with release.pub, fetching it at its URL, reads it.
    char version[16], url[512], descriptor[256];
    package_facts facts{};
    ASSERT_EQ(parse_upgrade_json(read_file(dir / "version.json").c_str(), version, url, descriptor,
                                 facts, {keys, document_url, binding_required}),
              0);
    const std::string package = fs::path(url).filename().string();
    const std::string bytes = read_file(dir / package);
    ASSERT_FALSE(bytes.empty()) << package;
    EXPECT_EQ(facts.sha256, sha256_hex(bytes));
    EXPECT_EQ(facts.size, static_cast<long long>(bytes.size()));
    for (const std::string &beside : {package + ".index", package + ".fine"}) {
        EXPECT_TRUE(fs::is_regular_file(dir / beside)) << beside << ", to upload, is missing";
        EXPECT_NE(readme.find(beside), std::string::npos) << "the README does not name " << beside;
    }
}

// The release two of three keys sign: the key file it writes asks for two,
// and the document holds under it, where a's signature alone does not.
TEST_F(ReadmeCommands, TwoOfThreeKeysSignOneRelease)
{
    ASSERT_NO_FATAL_FAILURE(type(quick_start(readme, "## Publishing a release: a quick start")));
    const std::string block = quick_start(readme, "## A release that two of three keys sign");
    ASSERT_NO_FATAL_FAILURE(type(block));

    release_key_set set = load_release_keys((dir / "release.pub").string(), "");
    ASSERT_FALSE(set.refused) << set.refused->line;
    EXPECT_EQ(3u, set.keys.size());
    EXPECT_EQ(2, set.threshold);
    const std::string document_url = operand(block, R"(--document-url (\S+))", home);
    const std::string text = read_file(dir / "version.json");
    auto read = read_version_offer(text.c_str(), rules_under(set, document_url));
    EXPECT_TRUE(std::holds_alternative<version_offer>(read)) << std::get<refusal>(read).line;
    release_key_set one = set;
    one.threshold = 1;
    one.keys = {set.keys[0]};
    JsonPtr json(cJSON_Parse(text.c_str()), cJSON_Delete);
    cJSON_DeleteItemFromObject(json.get(), "signatures");
    std::unique_ptr<char, decltype(&cJSON_free)> a_alone(cJSON_Print(json.get()), cJSON_free);
    read = read_version_offer(a_alone.get(), rules_under(set, document_url));
    ASSERT_TRUE(std::holds_alternative<refusal>(read));
    EXPECT_EQ("version json is signed by 1 of the 2 keys release.pub asks for.\n", std::get<refusal>(read).line);
    EXPECT_TRUE(std::holds_alternative<version_offer>(read_version_offer(text.c_str(), rules_under(one, document_url))))
        << "a's own signature still holds for a key file of one key";
}

TEST_F(ReadmeCommands, TheUsersQuickStartLaysOutAnInstallationThatChecks)
{
    ASSERT_NO_FATAL_FAILURE(type(quick_start(readme, "## Publishing a release: a quick start")));
    const std::string block = quick_start(readme, "## Installing for a user: a quick start");
    ASSERT_NO_FATAL_FAILURE(type(block));

    const fs::path installation = operand(block, R"(--prefix (\S+))", home);
    ASSERT_FALSE(installation.empty()) << block;
    for (const char *file : {"upgrade", "upgrade_install.sh", "upgrade_install_engine.sh",
                             "config.ini", "release.pub", "icon/ombrel_qmx48.ico"})
        EXPECT_TRUE(fs::is_regular_file(installation / file)) << file;

    // The check the README leaves to the network, against a server that has
    // no document: the installed version and the key file are read, and the
    // answer is what stops it.
    TestServer server;
    server.start();
    RunResult check = run_program({(installation / "upgrade").string(), "--check",
                                   server.url("/host-tool/version.json")});
    EXPECT_EQ(check.status, 1) << check.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(check.output, m,
                                  std::regex(R"(installed (\S+), newest unknown \(server answered 404\))")))
        << check.output;
    EXPECT_NE(m[1], "unknown") << "config.ini was not read";
    EXPECT_NE(m[1], "(none)") << "config.ini names no version";
}

}  // namespace
