// Upgrades of a gzip package made again from its content, against a real
// server on 127.0.0.1 that counts what it sends: the package as the
// publisher's gzip made it, its content and index as upgrade-publish put
// them beside it, and the base the last upgrade left.
#include "check/package_content.h"
#include "common/console.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "delta/base.h"
#include "download/download.h"
#include "format/chunk_index.h"
#include "hostile_mirror.h"
#include "mirror_run.h"
#include "http_server.h"
#include "packages.h"
#include "publish/content_publish.h"
#include "repack/rebuild.h"
#include "chunks.h"
#include "temp_dir.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const char kName[] = "tool.tar.gz";
const char kLinePrefix[] = "the package could not be rebuilt from its content (";
const char kLineSuffix[] = "): downloading it as before.\n";

// The files the rebuild works in, beside the package.
const char *const kWorkFiles[] = {".upgrade-base-content.part", ".upgrade-content", ".upgrade-rebuilt.part"};

constexpr size_t kFileSize = 80 << 10;

// What the server sends, and the bytes it sent.
class Site {
public:
    Site()
    {
        server_.http().Get("/tool.tar.gz(.*)", [this](const test_http::Request &req, test_http::Response &res) {
            std::string body;
            bool dribbled;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto found = files_.find(req.matches[1]);
                if (found == files_.end()) {
                    res.status = 404;
                    return;
                }
                body = found->second;
                dribbled = dribbled_ == req.matches[1];
            }
            long long sent = static_cast<long long>(body.size());
            if (!req.ranges.empty()) {
                sent = 0;
                for (auto [first, last] : req.ranges)
                    sent += (last < 0 ? static_cast<long long>(body.size()) - 1 : last) - first + 1;
            }
            bytes += sent;
            if (!dribbled || !req.ranges.empty()) {
                res.set_content(body, "application/octet-stream");
                return;
            }
            // In pieces a moment apart: the line is timed, never taken as
            // come at once, however busy the machine.
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [this, body](size_t offset, size_t length, test_http::DataSink &sink) {
                                         sink.write(body.data() + offset, std::min<size_t>(length, 1024));
                                         return server_.hold(std::chrono::milliseconds(1));
                                     });
        });
        server_.start();
    }
    // Serves body at the package's URL with suffix ("", ".content", ...).
    void put(const std::string &suffix, std::string body)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files_[suffix] = std::move(body);
    }
    // The file at suffix comes 1 KiB at a time from now on ("" for none).
    void dribble(const std::string &suffix)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dribbled_ = suffix;
    }
    std::string url(const std::string &suffix = "") const { return server_.url(std::string("/") + kName + suffix); }

    std::atomic<long long> bytes{0};

private:
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::string dribbled_;
    TestServer server_;
};

Site &site()
{
    static Site s;
    return s;
}

// Two releases of a 16 MiB tar in 200 files, the second with 2 of them
// edited, each compressed by gzip -9 as a publisher's build does; the new
// one published by upgrade-publish's content step.
struct Release {
    ScopedTempDir dir{"rebuild-release"};
    std::string old_content = text_content(200, kFileSize, 7);
    std::string new_content = with_files_changed(old_content, kFileSize, 2, 11);
    std::string old_package = compressed_by(dir.path(), "tool.tar", old_content, "gzip -9 -k");
    std::string new_package = compressed_by(dir.path(), "tool.tar", new_content, "gzip -9 -k");
    std::string content, index;
    package_content member;

    Release()
    {
        content_release published;
        if (!prepare_content((dir / kName).string(), site().url(), &published) || !published.member ||
            !commit_files(published.staged))
            return;
        content = read_file(dir / (std::string(kName) + content_suffix));
        index = read_file(dir / (std::string(kName) + content_index_suffix));
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(published.member->json.c_str()),
                                                             cJSON_Delete);
        EXPECT_EQ("", read_package_content(json.get(), &member));
    }
};

const Release &release()
{
    static const Release r;
    return r;
}

class Rebuild : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(release().new_package.empty()) << "gzip(1) is needed";
        ASSERT_EQ(release().new_content, release().content);
        ASSERT_EQ("gzip", release().member.compressor);
        // Loopback is faster than any rebuild: only the test below weighs it.
        settings.rebuild_bytes_per_second = 1e18;
        serve_honestly();
        write_file(work / kName, release().old_package);
        ASSERT_TRUE(keep_base((work / kName).c_str()));
        fs::remove(work / kName);
        facts.size = static_cast<long long>(release().new_package.size());
        snprintf(facts.sha256, sizeof facts.sha256, "%s", sha256_hex(release().new_package).c_str());
        facts.content = release().member;
        site().bytes = 0;
        console_capture = &said;
    }
    void TearDown() override { console_capture = nullptr; }

    static void serve_honestly()
    {
        site().dribble("");
        site().put("", release().new_package);
        site().put(content_suffix, release().content);
        site().put(content_index_suffix, release().index);
    }

    differential_outcome rebuild() { return rebuild_package((work / kName).c_str(), facts, nullptr, nullptr); }

    void expect_no_work_files_left()
    {
        for (const char *name : kWorkFiles)
            EXPECT_FALSE(fs::exists(fs::symlink_status(work / name))) << name;
    }

    settings_scope restore_settings;
    ScopedTempDir dir{"rebuild"};
    fs::path work = dir.path();
    package_facts facts{"", -1, ""};
    std::string said;
};

TEST_F(Rebuild, MakesThePackageAgainMovingAtMostATenthOfIt)
{
    ASSERT_EQ(differential_outcome::done, rebuild()) << said;
    EXPECT_EQ(release().new_package, read_file(work / kName));
    EXPECT_EQ("", said);
    const double share = static_cast<double>(site().bytes) / static_cast<double>(release().new_package.size());
    printf("moved %lld bytes of a %zu-byte package (%.2f %%)\n", site().bytes.load(), release().new_package.size(),
           100 * share);
    EXPECT_LE(share, 0.10);
    expect_no_work_files_left();
}

// The signed recipe names a compressor or level that does not make the
// package here: the rebuilt file never takes the package's name.
TEST_F(Rebuild, ARecipeThatDoesNotReproduceFallsBackWithOneLine)
{
    struct {
        const char *compressor;
        int level;
        const char *reason;
    } cases[] = {
        {"gzip", 1, "gzip level 1 does not reproduce it here"},
        {"zlib", 9, "zlib level 9 does not reproduce it here"},
        {"xz", 6, "its recipe is not one this updater follows"},
        {"gzip", 0, "its recipe is not one this updater follows"},
    };
    for (const auto &c : cases) {
        said.clear();
        facts.content.compressor = c.compressor;
        facts.content.level = c.level;
        EXPECT_EQ(differential_outcome::fell_back, rebuild()) << c.compressor;
        EXPECT_EQ(kLinePrefix + std::string(c.reason) + kLineSuffix, said);
        EXPECT_FALSE(fs::exists(work / kName));
        expect_no_work_files_left();
    }
}

// A mirror without the key sends another content: the chunk checks or the
// package's own hash refuse it, and the package never takes the name.
TEST_F(Rebuild, AForgedContentIsRefused)
{
    std::string forged = release().new_content;
    const size_t changed_at = 50 * kFileSize + kFileSize / 2 + 100;  // inside the first edited file
    forged[changed_at] ^= 0x20;
    const std::string forged_index = release().index.empty() ? "" : [&] {
        ScopedTempDir scratch{"forged"};
        content_release published;
        compressed_by(scratch.path(), "tool.tar", forged, "gzip -9 -k");
        EXPECT_TRUE(prepare_content((scratch / kName).string(), site().url(), &published));
        EXPECT_TRUE(commit_files(published.staged));
        return read_file(scratch / (std::string(kName) + content_index_suffix));
    }();
    struct {
        const char *name;
        bool forged_index;      // the server's index is the forged content's
        bool vouched;           // the document's member names the forged content
        const char *reason;     // how the line begins
    } cases[] = {
        {"bytes in a fetched chunk", false, false, "its differential download failed: "},
        {"and an index to match", true, false, "its index: the index's sha256 is not the one named"},
        {"vouched for by the member", true, true, "gzip level 9 does not reproduce it here"},
    };
    for (const auto &c : cases) {
        said.clear();
        site().put(content_suffix, forged);
        site().put(content_index_suffix, c.forged_index ? forged_index : release().index);
        facts.content = release().member;
        if (c.vouched) {
            facts.content.sha256 = sha256_hex(forged);
            facts.content.index_sha256 = sha256_hex(forged_index);
            facts.content.index_size = static_cast<long long>(forged_index.size());
        }
        EXPECT_EQ(differential_outcome::fell_back, rebuild()) << c.name;
        EXPECT_TRUE(said.starts_with(kLinePrefix + std::string(c.reason))) << c.name << ": " << said;
        EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
        EXPECT_FALSE(fs::exists(work / kName)) << c.name;
        fs::remove(work / kName);
        fs::remove(work / ".upgrade-differential.part");
    }
}

// A line that brings the whole package sooner than the content can be
// compressed gets it whole: only the content's index was fetched.
TEST_F(Rebuild, OnALineFasterThanTheRebuildThePackageComesWhole)
{
    // Any line that brings the index within hours beats a byte a second.
    settings.rebuild_bytes_per_second = 1;
    site().dribble(content_index_suffix);
    ASSERT_GT(release().index.size(), 16u << 10) << "too small an index to measure the line by";
    EXPECT_EQ(differential_outcome::fell_back, rebuild());
    EXPECT_EQ(kLinePrefix + std::string("the line is fast enough that the package comes sooner whole") + kLineSuffix,
              said);
    EXPECT_EQ(static_cast<long long>(release().index.size()), site().bytes.load());
    EXPECT_FALSE(fs::exists(work / kName));
    expect_no_work_files_left();
}

// A zstd package, as zstd made it from a file (its frame naming the size),
// is made again the same way.
TEST_F(Rebuild, AZstdPackageIsMadeAgainToo)
{
    if (compressor_program(compressor::zstd).empty())
        GTEST_SKIP() << "no zstd here";
    ScopedTempDir zstd_dir{"rebuild-zstd"};
    const std::string old_content = text_content(64, 64 << 10, 31);
    const std::string new_content = with_files_changed(old_content, 64 << 10, 1, 33);
    const std::string old_package = compressed_by(zstd_dir.path(), "tool.tar", old_content, "zstd -q -12 -o tool.tar.gz");
    const std::string new_package = compressed_by(zstd_dir.path(), "tool.tar", new_content, "zstd -q -12 -o tool.tar.gz");
    ASSERT_FALSE(new_package.empty());
    content_release published;
    ASSERT_TRUE(prepare_content((zstd_dir / kName).string(), site().url(), &published));
    ASSERT_TRUE(published.member) << "no recipe for zstd -12";
    ASSERT_TRUE(commit_files(published.staged));
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(published.member->json.c_str()), cJSON_Delete);
    ASSERT_EQ("", read_package_content(json.get(), &facts.content));
    EXPECT_EQ("zstd", facts.content.compressor);
    EXPECT_EQ(12, facts.content.level);
    EXPECT_EQ(static_cast<long long>(new_content.size()), facts.content.stream_size);
    site().put("", new_package);
    site().put(content_suffix, read_file(zstd_dir / (std::string(kName) + content_suffix)));
    site().put(content_index_suffix, read_file(zstd_dir / (std::string(kName) + content_index_suffix)));
    write_file(work / kName, old_package);
    ASSERT_TRUE(keep_base((work / kName).c_str()));
    fs::remove(work / kName);
    facts.size = static_cast<long long>(new_package.size());
    snprintf(facts.sha256, sizeof facts.sha256, "%s", sha256_hex(new_package).c_str());
    site().bytes = 0;
    EXPECT_EQ(differential_outcome::done, rebuild()) << said;
    EXPECT_EQ(new_package, read_file(work / kName));
    EXPECT_LE(site().bytes.load(), static_cast<long long>(new_package.size()) / 4);
    expect_no_work_files_left();
    serve_honestly();
}

// A link planted at a work file's name is replaced, never written through.
TEST_F(Rebuild, LinksAtTheWorkFilesAreNeverFollowed)
{
    for (const char *name : kWorkFiles) {
        const fs::path victim = dir / "victim";
        write_file(victim, "the user's file");
        fs::create_symlink(victim, work / name);
        EXPECT_EQ(differential_outcome::done, rebuild()) << name << ": " << said;
        EXPECT_EQ("the user's file", read_file(victim)) << name;
        EXPECT_EQ(release().new_package, read_file(work / kName));
        struct stat st;
        ASSERT_EQ(0, stat((work / kName).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << name;
        expect_no_work_files_left();
        fs::remove(work / kName);
    }
}

// Nothing to rebuild from: no content named, no base, a base of another
// kind. Nothing said, nothing fetched.
TEST_F(Rebuild, IsNotTriedWithoutContentOrAGzipBase)
{
    package_facts without = facts;
    without.content = {};
    EXPECT_EQ(differential_outcome::not_tried, rebuild_package((work / kName).c_str(), without, nullptr, nullptr));
    write_file(work / kName, release().old_content);
    ASSERT_TRUE(keep_base((work / kName).c_str()));
    fs::remove(work / kName);
    EXPECT_EQ(differential_outcome::not_tried, rebuild());
    EXPECT_EQ("", said);
    EXPECT_EQ(0, site().bytes);
}

// A window closed while the content comes: nothing more is done, and the
// package has no file.
TEST_F(Rebuild, ClosingTheWindowAbandonsIt)
{
    auto closed = [](void *, double, double, double, double) { return 1; };
    EXPECT_EQ(differential_outcome::abandoned, rebuild_package((work / kName).c_str(), facts, closed, nullptr));
    EXPECT_FALSE(fs::exists(work / kName));
    EXPECT_EQ("", said);
}

// The content's ranges from a mirror without the key, answered honestly
// or as a hostile or broken mirror answers: cut short, cut off, changed,
// overlapping, repeated, out of order, under a lying Content-Range, or the
// whole content with a 200. After every try the package's path holds the
// package the document names, or nothing.
class HostileContent : public testing::Test {
protected:
    static constexpr chunk_params small_chunks = {1024, 4096, 16384};

    struct SmallRelease {
        ScopedTempDir dir{"hostile-content"};
        std::string old_content = text_content(24, 8 << 10, 21);
        std::string new_content = with_files_changed(old_content, 8 << 10, 3, 23);
        std::string old_package = compressed_by(dir.path(), "tool.tar", old_content, "gzip -9 -k");
        std::string new_package = compressed_by(dir.path(), "tool.tar", new_content, "gzip -9 -k");
        mirror_release content;
        SmallRelease()
        {
            std::optional<chunk_index> index = index_of(new_content, small_chunks);
            if (!index)
                return;
            content.package = new_content;
            content.index = format_chunk_index(*index);
            for (const chunk &c : index->chunks)
                content.chunk_ends.push_back(c.offset + c.length);
        }
    };

    static const SmallRelease &small()
    {
        static const SmallRelease r;
        return r;
    }

    static HostileMirror &mirror()
    {
        static HostileMirror m;
        return m;
    }

    void SetUp() override
    {
        ASSERT_FALSE(small().new_package.empty()) << "gzip(1) is needed";
        ASSERT_FALSE(small().content.index.empty());
        facts.size = static_cast<long long>(small().new_package.size());
        snprintf(facts.sha256, sizeof facts.sha256, "%s", sha256_hex(small().new_package).c_str());
        package_content &c = facts.content;
        c.url = mirror().package_url();
        c.size = static_cast<long long>(small().new_content.size());
        c.sha256 = sha256_hex(small().new_content);
        c.index_url = mirror().index_url();
        c.index_size = static_cast<long long>(small().content.index.size());
        c.index_sha256 = sha256_hex(small().content.index);
        c.compressor = "gzip";
        c.level = 9;
        const std::string &package = small().new_package;
        static const char digits[] = "0123456789abcdef";
        for (unsigned char b : package.substr(0, gzip_header_length(package))) {
            c.header.push_back(digits[b >> 4]);
            c.header.push_back(digits[b & 15]);
        }
        settings.rebuild_bytes_per_second = 1e18;
        console_capture = &said;
    }
    void TearDown() override { console_capture = nullptr; }

    // Up to three tries against the mirror answering by chooser, each in
    // the same working directory with the old release as its base: ""
    // when the path never held anything but the package, else what it held.
    std::string tries(answer_chooser chooser, bool *installed)
    {
        ScopedTempDir dir{"hostile-rebuild"};
        const fs::path path = dir / kName;
        write_file(path, small().old_package);
        EXPECT_TRUE(keep_base(path.c_str()));
        fs::remove(path);
        mirror().serve(&small().content, std::move(chooser));
        *installed = false;
        for (int press = 0; press < 3 && !*installed; ++press) {
            differential_outcome outcome = rebuild_package(path.c_str(), facts, nullptr, nullptr);
            const bool there = fs::exists(path);
            if (there && read_file(path) != small().new_package)
                return "a wrong package after try " + std::to_string(press + 1) + "; said:\n" + said;
            if (outcome == differential_outcome::done && !there)
                return "no package after a rebuild that says it is done";
            *installed = outcome == differential_outcome::done;
        }
        if (mirror().requests() == 0)
            return "the content's ranges were never asked for; said:\n" + said;
        return "";
    }

    settings_scope restore_settings;
    package_facts facts{"", -1, ""};
    std::string said;
};

TEST_F(HostileContent, EachBadAnswerLeavesThePackageOrNothing)
{
    for (int kind = 0; kind < answer_kinds; ++kind) {
        for (uint32_t variant = 0; variant < 4; ++variant) {
            const mirror_answer answer{static_cast<answer_kind>(kind), variant * 7919u, variant * 104729u,
                                       variant};
            bool installed = false;
            said.clear();
            const std::string fault = tries(
                [answer](const mirror_request &req) {
                    mirror_answer mine = answer;
                    mine.c += static_cast<uint32_t>(req.asked_before) * 40503u;  // other bytes each time
                    return req.ranges.empty() ? mirror_answer{} : mine;
                },
                &installed);
            EXPECT_EQ("", fault) << answer_kind_name(answer.kind) << " variant " << variant;
            if (answer.kind == answer_kind::honest) {
                EXPECT_TRUE(installed) << said;
            }
        }
    }
}

// Answers drawn by seed: UPGRADE_TEST_SEED gives the first, UPGRADE_TEST_RUNS
// how many.
TEST_F(HostileContent, SeededAnswersLeaveThePackageOrNothing)
{
    const char *seed_text = getenv("UPGRADE_TEST_SEED");
    const char *runs_text = getenv("UPGRADE_TEST_RUNS");
    const uint64_t first = seed_text && *seed_text ? strtoull(seed_text, nullptr, 0) : 20270103;
    const uint64_t runs = runs_text && *runs_text ? strtoull(runs_text, nullptr, 0) : 300;
    printf("seeds %llu to %llu of UPGRADE_TEST_SEED=%llu UPGRADE_TEST_RUNS=%llu\n",
           static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + runs - 1),
           static_cast<unsigned long long>(first), static_cast<unsigned long long>(runs));
    int installed_runs = 0;
    for (uint64_t seed = first; seed < first + runs; ++seed) {
        bool installed = false;
        said.clear();
        const std::string fault = tries(seeded_chooser(seed, small().content), &installed);
        EXPECT_EQ("", fault) << "UPGRADE_TEST_SEED=" << seed << " UPGRADE_TEST_RUNS=1";
        installed_runs += installed;
    }
    // Honest answers are mixed in: some runs rebuild the package.
    printf("%d of %llu runs rebuilt the package\n", installed_runs, static_cast<unsigned long long>(runs));
    EXPECT_GT(installed_runs, 0);
}

}  // namespace
