// What upgrade-publish release publishes of a compressed package's content:
// the recipe found for each compressor a publisher uses, nothing for a
// package no compressor here makes again, and the document's "content" as
// the updater reads it, under keys and without.
#include "check/package_content.h"
#include "check/version_document.h"
#include "common/fd_io.h"
#include "common/sha256.h"
#include "packages.h"
#include "publish/content_publish.h"
#include "release_keys.h"
#include "repack/recipe.h"
#include "temp_dir.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each case gives raw header bytes and the offset at which the compressed data must start, with 0
// meaning no usable header. A stored name adds its bytes and the closing NUL to the fixed ten, so
// "tool.tar" gives 10 + 8 + 1 = 19. An extra field adds a two-byte length and its data, 10 + 2 + 3
// = 15. Flags 0x12 mean a comment and a header checksum, 10 + 2 + 2 = 14.
TEST(GzipHeader, LengthIsTheWholeHeaderOrNone)
{
    // The length is passed explicitly because the header holds NUL bytes, at which a string built
    // from the bare literal would end.
    const std::string plain("\x1f\x8b\x08\x00\0\0\0\0\x02\x03", 10);
    struct {
        const char *name;
        std::string bytes;
        size_t length;
    } cases[] = {
        {"plain, then data", plain + "xyz", 10},
        {"a name", std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + "tool.tar" + std::string(1, '\0') + "d", 19},
        {"extra field", std::string("\x1f\x8b\x08\x04\0\0\0\0\0\x03\x03\0abc", 15) + "d", 15},
        {"a comment and a header crc", std::string("\x1f\x8b\x08\x12\0\0\0\0\0\x03", 10) + "c" + std::string(1, '\0') + "\x01\x02" + "d", 14},
        {"a name that never ends", std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + "tool.tar", 0},
        {"a reserved flag", std::string("\x1f\x8b\x08\x20\0\0\0\0\0\x03", 10) + "d", 0},
        {"another method", std::string("\x1f\x8b\x07\x00\0\0\0\0\0\x03", 10), 0},
        {"too short", plain.substr(0, 9), 0},
        {"a name past the limit", std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + std::string(2000, 'n') + std::string(1, '\0'), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.length, gzip_header_length(c.bytes)) << c.name;
}

// Nine MiB of text: longer than the stretch each recipe is tried on first.
const std::string &content()
{
    // 36 times 256 KiB is 9,437,184 bytes. The text is built on the first call and shared by
    // reference, so the tests that use it don't pay for it again.
    static const std::string text = text_content(36, 256 << 10, 3);
    return text;
}

struct Found {
    const char *command;  // makes tool.tar.gz of tool.tar
    const char *tool;
    // The level the recipe must report, which for a command that names none is the tool's own
    // default: 6 for gzip and pigz, 3 for zstd.
    int level;
    bool rsyncable = false;
};

class Recipes : public testing::TestWithParam<Found> {};

// A round trip: a real command makes the package, the recipe is searched for from the content and
// the package, and the content is then compressed again by that recipe. Matching tool and level
// alone would not prove that the bytes come out the same.
TEST_P(Recipes, TheCompressorThatMadeThePackageIsFound)
{
    const Found &c = GetParam();
    // Pigz and zstd may be absent from a machine, so their rows are skipped there. The gzip and
    // zlib rows get no such check and fail if their command cannot run.
    for (compressor tool : {compressor::pigz, compressor::zstd}) {
        if (c.tool == std::string(compressor_name(tool)) && compressor_program(tool).empty())
            GTEST_SKIP() << "no " << c.tool << " here";
    }
    ScopedTempDir dir{"recipes"};
    const std::string package = compressed_by(dir.path(), "tool.tar", content(), c.command);
    ASSERT_FALSE(package.empty()) << c.command;
    fd_owner package_fd(open((dir / "tool.tar.gz").c_str(), O_RDONLY));
    write_file(dir / "content", content());
    fd_owner content_fd(open((dir / "content").c_str(), O_RDONLY));
    // The file is called tool.tar.gz even when zstd made it, so the search is chosen by the
    // package's bytes and not by its name. The gzip search also gets the original header: 19 bytes
    // where gzip stored the name "tool.tar", 10 where -n left it out.
    std::optional<repack_recipe> recipe =
        kind_of(package) == package_kind::zstd
            ? find_zstd_recipe(content_fd.get(), package_fd.get())
            : find_recipe(content_fd.get(), package_fd.get(), package.substr(0, gzip_header_length(package)));
    // This must be an assertion that stops the test, since the lines below dereference the recipe.
    ASSERT_TRUE(recipe) << c.command;
    EXPECT_EQ(c.tool, std::string(compressor_name(recipe->tool))) << c.command;
    EXPECT_EQ(c.level, recipe->level) << c.command;
    EXPECT_EQ(c.rsyncable, recipe->rsyncable) << c.command;
    // What the updater makes of the content by that recipe is the package.
    std::string made, why;
    ASSERT_TRUE(compress_with(*recipe, content_fd.get(), [&](const char *data, size_t size) {
        made.append(data, size);
        return true;
    }, &why)) << why;
    // Comparing digests keeps a failure message to two short strings instead of whole packages.
    EXPECT_EQ(sha256_hex(package), sha256_hex(made)) << c.command;
}

INSTANTIATE_TEST_SUITE_P(
    Compressors, Recipes,
    testing::Values(Found{"gzip -9 -k", "gzip", 9}, Found{"gzip -k", "gzip", 6}, Found{"gzip -1 -k", "gzip", 1},
                    Found{"gzip -n -4 -k", "gzip", 4}, Found{"pigz -k", "pigz", 6}, Found{"pigz -9 -k", "pigz", 9},
                    Found{"gzip --rsyncable -n -9 -k", "gzip", 9, true}, Found{"pigz --rsyncable -k", "pigz", 6, true},
                    Found{"zstd -q -5 -o tool.tar.gz", "zstd", 5}, Found{"zstd -q --long -o tool.tar.gz", "zstd", 3},
                    Found{"cat tool.tar | zstd -q -9 > tool.tar.gz; true", "zstd", 9},
                    Found{"python3 -c 'import sys,zlib; d=open(sys.argv[1],\"rb\").read(); "
                          "c=zlib.compressobj(3,zlib.DEFLATED,31); open(sys.argv[1]+\".gz\",\"wb\").write(c.compress(d)+c.flush())'",
                          "zlib", 3}),
    [](const testing::TestParamInfo<Found> &info) {
        // A gtest parameter name may hold just letters, digits and underscores and must be unique.
        // The command is cut to twelve characters with the rest of its signs replaced, and the
        // index keeps apart commands that start alike: "gzip -9 -k" at index 0 becomes
        // "gzip__9__k_0".
        std::string name;
        for (const char *p = info.param.command; *p && name.size() < 12; ++p)
            name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name + "_" + std::to_string(info.index);
    });

// Packages that are published as before, and what the publisher is told.
TEST(PrepareContent, APackageNoRecipeMakesIsPublishedWithoutItsContent)
{
    struct {
        const char *name;
        const char *command;  // makes tool.tar.gz of tool.tar, or "" for tool.tar itself
        // An empty string means that nothing at all may be printed to stderr.
        const char *said;     // after "upgrade-publish: PATH: "
    } cases[] = {
        {"zlib at a memory level no compressor uses",
         "python3 -c 'import sys,zlib; d=open(sys.argv[1],\"rb\").read(); "
         "c=zlib.compressobj(6,zlib.DEFLATED,31,1); open(sys.argv[1]+\".gz\",\"wb\").write(c.compress(d)+c.flush())'",
         "no compressor here makes it again from its content: it is published without its content.\n"},
        {"two gzip members", "gzip -k -c tool.tar > part.gz && cat part.gz part.gz > tool.tar.gz && true",
         "the package holds more than one gzip member: it is published without its content.\n"},
        {"made with --rsyncable", "gzip --rsyncable -k", ""},
        {"an xz package", "xz -q -c tool.tar > tool.tar.gz; true", ""},
        {"a plain tar", "", ""},
    };
    for (const auto &c : cases) {
        ScopedTempDir dir{"no-recipe"};
        std::string path = (dir / "tool.tar").string();
        if (*c.command) {
            ASSERT_FALSE(compressed_by(dir.path(), "tool.tar", content().substr(0, 1 << 20), c.command).empty())
                << c.name;
            path += ".gz";
        } else {
            write_file(path, content().substr(0, 1 << 20));
        }
        // Counted once the package exists, so that what the command itself left, such as part.gz,
        // is in the number and a later difference comes from prepare_content.
        const size_t files = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
        content_release published;
        testing::internal::CaptureStderr();
        // True is expected in each case: having no recipe is no failure, and the package is still
        // to be published.
        EXPECT_TRUE(prepare_content(path, "https://h/tool.tar.gz", &published)) << c.name;
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(*c.said ? "upgrade-publish: " + path + ": " + c.said : "", said) << c.name;
        EXPECT_FALSE(published.member) << c.name;
        EXPECT_TRUE(published.staged.empty()) << c.name;
        EXPECT_EQ(files, static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())))
            << c.name << ": nothing is left beside the package";
    }
}

const char kDocumentUrl[] = "https://h/stable/version.json";

const KeyPair &keys()
{
    // Made once and kept, because signing and checking must use the same pair; a fresh pair on
    // each call would make the signed documents fail.
    static const KeyPair pair = make_keys();
    return pair;
}

// A release of a small package whose document names the content with
// `json`: listed in "signed-members" when `listed`, else added after the
// signing, as a mirror without the key could add it.
std::string document_with_content(const ScopedTempDir &dir, const std::string &json, bool listed)
{
    const std::string package = (dir / "app-1.2.3.tar.gz").string();
    write_file(package, std::string(3000, 'p'));
    release_request request{package, "1.2.3", "https://h/app-1.2.3.tar.gz", "fixes", keys().private_pem};
    request.document_url = kDocumentUrl;
    if (listed)
        request.members.push_back({"content", json});
    release_files files;
    // An EXPECT and not an ASSERT, as the latter returns without a value and won't compile in a
    // function that returns a string.
    EXPECT_TRUE(prepare_release(request, &files));
    if (listed)
        return files.document;
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(files.document.c_str()), cJSON_Delete);
    // The document takes ownership of the parsed member, so deleting the document frees both.
    cJSON_AddItemToObject(doc.get(), "content", cJSON_Parse(json.c_str()));
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(doc.get()), cJSON_free);
    // The returned string copies the text before the pointer frees cJSON's buffer.
    return text.get();
}

// The level is pasted in without quotes and so reads as a JSON number, while the compressor is
// quoted. The header is twenty hex digits, for ten bytes.
std::string content_json(const std::string &level = "9", const std::string &compressor = "gzip")
{
    const std::string hash(64, 'a');
    return R"({"url": "https://h/app-1.2.3.tar.gz.content", "size": 12345, "sha256": ")" + hash +
           R"(", "index": "https://h/app-1.2.3.tar.gz.content.index", "index-size": 321, "index-sha256": ")" +
           hash + R"(", "compressor": ")" + compressor + R"(", "level": )" + level +
           R"(, "header": "1f8b08000000000002ff"})";
}

TEST(ContentMember, IsActedOnOnlyWhereTheKeysVouchForIt)
{
    ScopedTempDir dir{"content-member"};
    const std::string ignored = "version json \"content\" is not signed: the package is fetched as before.\n";
    struct {
        const char *name;
        std::string level, compressor;
        bool listed, under_keys;
        // Whether the content must reach the offer. An unlisted member is dropped under keys but
        // read without them, where there is no signature to hold it to.
        bool read;
        std::string notice;
    } cases[] = {
        {"listed, under keys", "9", "gzip", true, true, true, ""},
        {"not listed, under keys", "9", "gzip", false, true, false, ignored},
        {"not listed, without keys", "9", "gzip", false, false, true, ""},
        {"listed, a level out of range", "12", "gzip", true, true, false,
         "version json \"content\" \"level\" is not a level of 1 to 9: the package is fetched as before.\n"},
        {"listed, an unknown compressor", "9", "sh", true, true, false,
         "version json \"content\" \"compressor\" is not zlib, gzip, pigz or zstd: the package is fetched as before.\n"},
    };
    for (const auto &c : cases) {
        const std::string text = document_with_content(dir, content_json(c.level, c.compressor), c.listed);
        // An empty key list stands for an updater without keys.
        document_rules rules{c.under_keys ? std::vector<std::string>{keys().public_b64} : std::vector<std::string>{},
                             kDocumentUrl};
        auto read = read_version_offer(text.c_str(), rules);
        const version_offer *offer = std::get_if<version_offer>(&read);
        // A bad or unsigned "content" must not cost the whole offer. The refusal is fetched from
        // the variant just when the assertion fails, so the message does not throw on a good
        // offer.
        ASSERT_TRUE(offer) << c.name << ": " << std::get<refusal>(read).line;
        // An empty url is how the offer shows that the content was left out.
        EXPECT_EQ(c.read, !offer->facts.content.url.empty()) << c.name;
        if (c.read) {
            EXPECT_EQ(c.compressor, offer->facts.content.compressor) << c.name;
            EXPECT_EQ(12345, offer->facts.content.size) << c.name;
        }
        EXPECT_EQ(c.notice, offer->notice) << c.name;
    }
}

}  // namespace
