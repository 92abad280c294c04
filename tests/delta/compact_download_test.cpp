// The differential download from a compact index against a real server on
// 127.0.0.1: it fetches the compact index and its sections and neither the
// chunk index nor the fine index; a compact index that cannot be had or
// read costs one line and the chunk index; sections that lie cost only
// whole chunks; and the base's saved index keeps whole hashes afterwards.
#include "bytes.h"
#include "chunks.h"
#include "common/console.h"
#include "common/sha256.h"
#include "common/upgrade_globals.h"
#include "delta/base.h"
#include "delta/base_index.h"
#include "delta/differential.h"
#include "files/working_files.h"
#include "format/compact_index.h"
#include "http_server.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace fs = std::filesystem;

namespace {

const char kName[] = "new.tar";

// Two releases of 4 MiB with six small edits far apart, and everything a
// publisher puts beside the new one.
struct Releases {
    std::string old_package = make_package(4 << 20, 29);
    std::string new_package = edited(old_package);
    chunk_index top = *index_of(new_package);
    std::string index = format_chunk_index(top);
    std::string fine = fine_index_of(new_package, top, sha256_hex(index));
    std::vector<uint16_t> counts = counts_of(new_package, top);
    std::string compact = format_compact_index(top, counts);
    std::string sections = sections_of(new_package, top);

    static std::string edited(std::string bytes)
    {
        const std::string fresh = make_package(20000, 78);
        for (int i = 5; i >= 0; --i) {
            size_t at = static_cast<size_t>(i) * (650 << 10) + 200000;
            if (i % 2 == 0)
                bytes.replace(at, 300, fresh.substr(i * 1000, 300));
            else
                bytes.insert(at, fresh.substr(i * 2000, 700));
        }
        return bytes;
    }
    static std::vector<uint16_t> counts_of(const std::string &bytes, const chunk_index &top)
    {
        std::vector<uint16_t> counts;
        for (const chunk &c : top.chunks) {
            counts.push_back(0);
            cut_fine_chunks(std::string_view(bytes).substr(c.offset, c.length), default_fine_layout,
                            [&](size_t, size_t) { ++counts.back(); });
        }
        return counts;
    }
    static std::string sections_of(const std::string &bytes, const chunk_index &top)
    {
        std::string sections;
        for (const chunk &c : top.chunks)
            sections += format_compact_section(std::string_view(bytes).substr(c.offset, c.length));
        return sections;
    }
};

const Releases &releases()
{
    static const Releases r;
    return r;
}

// The release on a real server, which counts the bytes it sends of each
// file and serves each file as the test sets it ("" for a 404).
class Site {
public:
    Site()
    {
        files_ = {{"/new.tar", releases().new_package},     {"/new.tar.index", releases().index},
                  {"/new.tar.fine", releases().fine},       {"/new.tar.cindex", releases().compact},
                  {"/new.tar.csections", releases().sections}};
        for (const auto &[path, bytes] : files_) {
            const std::string name = path;
            server_.http().Get(name, [this, name](const test_http::Request &req, test_http::Response &res) {
                std::lock_guard<std::mutex> lock(mutex_);
                const std::string &body = files_[name];
                if (body.empty()) {
                    res.status = 404;
                    return;
                }
                uint64_t sent = req.ranges.empty() ? body.size() : 0;
                for (const auto &[first, last] : req.ranges)
                    sent += last - first + 1;
                sent_[name] += sent;
                res.set_content(body, "application/octet-stream");
            });
        }
        server_.start();
    }

    void serve(const std::string &path, std::string bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files_[path] = std::move(bytes);
    }
    uint64_t sent(const std::string &path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_[path];
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.clear();
    }
    std::string url(const std::string &path) const { return server_.url(path); }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, uint64_t> sent_;
    TestServer server_;
};

class CompactDownload : public testing::Test {
protected:
    void SetUp() override
    {
        write_file(work / kName, releases().old_package);
        ASSERT_TRUE(keep_base((work / kName).c_str()));
        ASSERT_TRUE(keep_base_index((work / kName).c_str(), nullptr, [] { return true; }));
        fs::remove(work / kName);
        const Releases &r = releases();
        snprintf(facts.sha256, sizeof facts.sha256, "%s", sha256_hex(r.new_package).c_str());
        facts.size = static_cast<long long>(r.new_package.size());
        snprintf(facts.index_url, sizeof facts.index_url, "%s", site.url("/new.tar.index").c_str());
        facts.index_size = static_cast<long long>(r.index.size());
        snprintf(facts.index_sha256, sizeof facts.index_sha256, "%s", sha256_hex(r.index).c_str());
        snprintf(facts.fine_index_url, sizeof facts.fine_index_url, "%s", site.url("/new.tar.fine").c_str());
        facts.fine_index_size = static_cast<long long>(r.fine.size());
        snprintf(facts.compact_index_url, sizeof facts.compact_index_url, "%s", site.url("/new.tar.cindex").c_str());
        facts.compact_index_size = static_cast<long long>(r.compact.size());
        snprintf(facts.compact_index_sha256, sizeof facts.compact_index_sha256, "%s", sha256_hex(r.compact).c_str());
        snprintf(facts.compact_sections_url, sizeof facts.compact_sections_url, "%s",
                 site.url("/new.tar.csections").c_str());
        console_capture = &said;
    }
    void TearDown() override { console_capture = nullptr; }

    differential_outcome upgrade(chunk_index *assembled = nullptr)
    {
        fs::remove(work / kName);
        site.reset();
        said.clear();
        const std::string url = site.url("/" + std::string(kName));
        return differential_download(url.c_str(), (work / kName).c_str(), &facts, nullptr, nullptr, assembled);
    }

    // What a download without any fine level fetches of the package.
    uint64_t whole_chunks() const
    {
        return missing_bytes(index_of(releases().old_package)->chunks, releases().top.chunks);
    }

    ScopedTempDir dir{"compact download"};
    fs::path work = dir.path();
    Site site;
    package_facts facts{};
    std::string said;
};

TEST_F(CompactDownload, FetchesTheCompactIndexAndItsSectionsInPlaceOfTheOtherTwo)
{
    ASSERT_EQ(differential_outcome::done, upgrade());
    EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
    EXPECT_EQ("", said);
    EXPECT_EQ(0u, site.sent("/new.tar.index"));
    EXPECT_EQ(0u, site.sent("/new.tar.fine"));
    EXPECT_EQ(releases().compact.size(), site.sent("/new.tar.cindex"));
    EXPECT_GT(site.sent("/new.tar.csections"), 0u);
    EXPECT_GT(site.sent("/new.tar"), 0u);
    EXPECT_LT(site.sent("/new.tar"), whole_chunks() / 8) << "the fine level found the base's pieces";
    const uint64_t compact = site.sent("/new.tar.cindex") + site.sent("/new.tar.csections");

    // The same release through the chunk index and the fine index.
    facts.compact_index_url[0] = '\0';
    ASSERT_EQ(differential_outcome::done, upgrade());
    EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
    EXPECT_LT(4 * releases().compact.size(), site.sent("/new.tar.index")) << "a quarter of the chunk index";
    const uint64_t text = site.sent("/new.tar.index") + site.sent("/new.tar.fine");
    EXPECT_LT(4 * compact, 3 * text) << "the shorter entries of the sections save more";
}

// Whatever keeps the compact index from being used, one line says so and
// the chunk index and the fine index serve as before.
TEST_F(CompactDownload, ACompactIndexThatCannotBeUsedCostsOneLineAndTheChunkIndex)
{
    const std::string &compact = releases().compact;
    std::string other_chunker = compact;
    other_chunker.replace(other_chunker.find("gear-v1"), 7, "gear-v9");
    std::string cut = compact.substr(0, compact.size() - 10);
    const struct {
        const char *name;
        std::string served;
        bool name_served_hash;  // the document names what is served
        std::string reason;
    } cases[] = {
        {"missing", "", false, "the compact index was answered with status 404"},
        {"longer", releases().index, false,
         "the compact index is larger than the " + std::to_string(compact.size()) + " bytes named"},
        {"shorter", compact.substr(1), false,
         "the compact index is " + std::to_string(compact.size() - 1) + " bytes, not the " +
             std::to_string(compact.size()) + " named"},
        {"changed_byte", std::string(compact).replace(compact.size() - 1, 1, "\x01"), false,
         "the compact index's sha256 is not the one named"},
        {"cut_short", cut, true, "the compact index is malformed (bad chunk line)"},
        {"another_chunker", other_chunker, true, "the compact index names a chunker this updater does not know"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const package_facts kept = facts;
        site.serve("/new.tar.cindex", c.served);
        if (c.name_served_hash) {
            facts.compact_index_size = static_cast<long long>(c.served.size());
            snprintf(facts.compact_index_sha256, sizeof facts.compact_index_sha256, "%s",
                     sha256_hex(c.served).c_str());
        }
        EXPECT_EQ(differential_outcome::done, upgrade());
        EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
        EXPECT_EQ("the compact index cannot be used: " + c.reason + "; fetching the chunk index.\n", said);
        EXPECT_EQ(releases().index.size(), site.sent("/new.tar.index"));
        EXPECT_EQ(0u, site.sent("/new.tar.csections"));
        EXPECT_LT(site.sent("/new.tar"), whole_chunks() / 8) << "the fine index still served";
        facts = kept;
        site.serve("/new.tar.cindex", compact);
    }
}

// A document that names only the compact index: without it, the whole package.
TEST_F(CompactDownload, WithoutAChunkIndexAMissingCompactIndexMeansTheWholePackage)
{
    facts.index_url[0] = '\0';
    site.serve("/new.tar.cindex", "");
    EXPECT_EQ(differential_outcome::fell_back, upgrade());
    EXPECT_EQ("differential download not possible: the compact index was answered with status 404; downloading "
              "the whole package.\n",
              said);
    EXPECT_FALSE(fs::exists(work / kName));
    site.serve("/new.tar.cindex", releases().compact);
    EXPECT_EQ(differential_outcome::done, upgrade());
    EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
}

// The sections are named by the signed document but not hashed: whatever
// they say, each chunk made from them is checked against the compact
// index, and one that fails comes whole.
TEST_F(CompactDownload, SectionsThatLieCostOnlyWholeChunks)
{
    const std::string &sections = releases().sections;
    // Every fine chunk's hash bits turned over: lengths that tile the
    // chunks, hashes of nothing the base holds.
    std::string inverted = sections;
    for (char &c : inverted)
        c = static_cast<char>(~c);
    // One piece's length taken from its neighbour's: the sections read back,
    // the chunk they make is another.
    std::string swapped = sections;
    std::swap(swapped[0], swapped[5]);
    const struct {
        const char *name;
        std::string served;
    } cases[] = {
        {"missing", ""},
        {"garbage", make_package(sections.size(), 5)},
        {"inverted", inverted},
        {"swapped", swapped},
        {"shorter", sections.substr(0, sections.size() / 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        site.serve("/new.tar.csections", c.served);
        EXPECT_EQ(differential_outcome::done, upgrade());
        EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
        EXPECT_EQ("", said);
        EXPECT_EQ(0u, site.sent("/new.tar.index"));
        EXPECT_LE(site.sent("/new.tar"), whole_chunks() + whole_chunks() / 4)
            << "no more than the whole chunks, and the few fine pieces that proved false";
    }
}

// The compact index names chunks by the start of their hashes only: the
// base kept after an upgrade by it is indexed with whole hashes, and the
// next upgrade, through a text index, finds its chunks there.
TEST_F(CompactDownload, TheBaseKeptAfterACompactUpgradeIsIndexedWithWholeHashes)
{
    chunk_index assembled{};
    ASSERT_EQ(differential_outcome::done, upgrade(&assembled));
    ASSERT_FALSE(assembled.chunks.empty());
    EXPECT_EQ(2 * compact_hash_bytes, assembled.chunks.front().sha256.size());
    const std::string path = (work / kName).string();
    ASSERT_TRUE(keep_base(path.c_str()));
    ASSERT_TRUE(keep_base_index(path.c_str(), &assembled, [] { return true; }));
    struct stat base_st;
    fd_owner base = open_base(path.c_str(), &base_st);
    ASSERT_TRUE(base.is_open());
    std::optional<chunk_index> saved = kept_base_index(path.c_str(), base_st);
    ASSERT_TRUE(saved) << "the index was saved and names the base";
    ASSERT_EQ(releases().top.chunks.size(), saved->chunks.size());
    for (size_t i = 0; i < saved->chunks.size(); ++i)
        ASSERT_EQ(releases().top.chunks[i].sha256, saved->chunks[i].sha256) << i;
}

}  // namespace
