// Downloading only what changed since the kept base, against a real server
// on 127.0.0.1: the pieces a server sends, the ones it will not, and every
// way back to the whole package.
#include "bytes.h"
#include "chunks.h"
#include "closing_window.h"
#include "common/console.h"
#include "common/settings.h"
#include "common/upgrade_globals.h"
#include "delta/base.h"
#include "delta/base_index.h"
#include "delta/differential.h"
#include "delta/range_fetch.h"
#include "delta/waited_transfer.h"
#include "download/download.h"
#include "fault_server.h"
#include "files/disk_reserve.h"
#include "files/working_files.h"
#include "format/chunk_index.h"
#include "http_server.h"
#include "temp_dir.h"
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char kName[] = "new.tar";
const char kLinePrefix[] = "differential download not possible: ";
const char kLineSuffix[] = "; downloading the whole package.\n";

std::string fallback_line(const std::string &reason) { return kLinePrefix + reason + kLineSuffix; }

// Two releases of 6 MiB that differ in ten places far apart: bytes changed,
// inserted and removed in turn.
struct Releases {
    std::string old_package = make_package(6 << 20, 17);
    std::string new_package = edited(old_package);

    static std::string edited(std::string bytes)
    {
        const std::string fresh = make_package(40000, 99);
        for (int i = 9; i >= 0; --i) {
            size_t at = static_cast<size_t>(i) * (600 << 10) + 300000;
            if (i % 3 == 0)
                bytes.replace(at, 5000, fresh.substr(i * 1000, 5000));
            else if (i % 3 == 1)
                bytes.insert(at, fresh.substr(i * 2000, 7000));
            else
                bytes.erase(at, 3000);
        }
        return bytes;
    }
};

const Releases &releases()
{
    static const Releases r;
    return r;
}

std::vector<chunk> chunks_of(const std::string &bytes)
{
    std::optional<chunk_index> index = index_of(bytes);
    return index ? index->chunks : std::vector<chunk>{};
}

// One byte changed where the first edit lies, in a chunk that is fetched.
std::string corrupted(std::string bytes)
{
    bytes[302000] ^= 0x01;
    return bytes;
}

// How the package's server treats range requests.
enum class Ranges { served, several_refused, several_ignored, ignored, corrupted };

// The release on a real server, which counts what it is asked for.
class Site {
public:
    explicit Site(const std::string &index)
    {
        server_.http().Get("/" + std::string(kName), [this](const test_http::Request &req, test_http::Response &res) {
            answer(req, res);
        });
        server_.http().Get("/new.tar.index", [this](const test_http::Request &, test_http::Response &res) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (index_status_ != 200)
                res.status = index_status_;
            else
                res.set_content(index_, "text/plain");
        });
        index_ = index;
        server_.start();
    }

    void set_ranges(Ranges ranges) { ranges_ = ranges; }
    // Requests with a Range from the nth on (counting from 1) are answered
    // 503; 0 answers them all.
    void fail_from(int nth)
    {
        fail_from_ = nth;
        range_requests_ = 0;
    }
    void set_index(const std::string &index, int status = 200)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        index_ = index;
        index_status_ = status;
    }
    std::string url(const std::string &path) const { return server_.url(path); }

    std::atomic<long long> range_bytes{0};  // asked for in requests with a Range
    std::atomic<int> several{0};            // requests with more than one range
    std::atomic<int> single{0};             // requests with one
    std::atomic<int> whole{0};              // requests for all of it

private:
    void answer(const test_http::Request &req, test_http::Response &res)
    {
        const std::string &package = releases().new_package;
        if (req.ranges.empty()) {
            ++whole;
            res.set_content(package, "application/x-tar");
            return;
        }
        (req.ranges.size() > 1 ? several : single)++;
        if (fail_from_ > 0 && ++range_requests_ >= fail_from_) {
            res.status = 503;
            return;
        }
        if (req.ranges.size() > 1 && ranges_ == Ranges::several_refused) {
            res.status = 501;
            return;
        }
        if ((req.ranges.size() > 1 && ranges_ == Ranges::several_ignored) || ranges_ == Ranges::ignored) {
            res.status = 200;
            res.set_content(package, "application/x-tar");
            return;
        }
        for (const auto &[first, last] : req.ranges)
            range_bytes += last - first + 1;
        // Wrong bytes only where pieces are asked for: the whole package
        // stays right, as on a cache that stored one piece badly.
        res.set_content(ranges_ == Ranges::corrupted ? corrupted(package) : package, "application/x-tar");
    }

    std::mutex mutex_;
    std::string index_;
    int index_status_ = 200;
    std::atomic<Ranges> ranges_{Ranges::served};
    std::atomic<int> fail_from_{0};
    std::atomic<int> range_requests_{0};
    // Last, so that it stops before anything its handlers read goes.
    TestServer server_;
};

struct Reported {
    double total = -1, now = -1;
    int calls = 0;
    bool abandon = false;
    bool abandon_halfway = false;  // once half the bytes to fetch are in
};
// The progress hook; `data` is the Reported to fill in.
int record_progress(void *data, double total, double now, double, double)
{
    Reported &reported = *static_cast<Reported *>(data);
    reported.total = total;
    reported.now = now;
    ++reported.calls;
    return reported.abandon || (reported.abandon_halfway && total > 0 && now >= total / 2) ? 1 : 0;
}

class Differential : public testing::Test {
protected:
    void SetUp() override
    {
        write_file(work / kName, releases().old_package);
        ASSERT_TRUE(keep_base((work / kName).c_str()));
        fs::remove(work / kName);
        index = index_text(releases().new_package);
        facts_for(index);
        console_capture = &said;
    }
    void TearDown() override { console_capture = nullptr; }

    void facts_for(const std::string &text)
    {
        facts = package_facts{};
        snprintf(facts.sha256, sizeof facts.sha256, "%s", sha256_hex(releases().new_package).c_str());
        facts.size = static_cast<long long>(releases().new_package.size());
        snprintf(facts.index_url, sizeof facts.index_url, "%s", site.url("/new.tar.index").c_str());
        facts.index_size = static_cast<long long>(text.size());
        snprintf(facts.index_sha256, sizeof facts.index_sha256, "%s", sha256_hex(text).c_str());
    }

    // As the upgrade action does it: the difference, else the whole.
    differential_outcome upgrade()
    {
        std::string url = site.url("/" + std::string(kName));
        std::string path = (work / kName).string();
        differential_outcome outcome = differential_download(url.c_str(), path.c_str(), &facts, record_progress,
                                                             &reported, nullptr);
        if (outcome == differential_outcome::not_tried || outcome == differential_outcome::fell_back) {
            EXPECT_EQ(0, downloadfile_from_url(url.c_str(), path.c_str(), &facts)) << said;
        }
        return outcome;
    }

    uint64_t expected_fetch() const
    {
        return missing_bytes(chunks_of(releases().old_package),
                             chunks_of(releases().new_package));
    }

    settings_scope restore_settings;
    Reported reported;
    ScopedTempDir dir{"differential"};
    fs::path work = dir.path();
    std::string index;
    Site site{index_text(releases().new_package)};
    package_facts facts;
    std::string said;
};

TEST_F(Differential, FetchesOnlyTheChangedChunks)
{
    write_file(work / ".upgrade-0123456789abcdef.part", "kept from an earlier full download");
    EXPECT_EQ(differential_outcome::done, upgrade());
    EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
    EXPECT_EQ("", said);

    uint64_t missing = expected_fetch();
    EXPECT_GT(missing, 0u);
    EXPECT_LT(missing, releases().new_package.size() / 4) << "the edits touch few chunks";
    EXPECT_EQ(static_cast<long long>(missing), site.range_bytes.load()) << "only the missing chunks were asked for";
    EXPECT_EQ(0, site.whole.load());
    EXPECT_GT(site.several.load(), 0) << "several ranges went in one request";
    // The bar counts the bytes to fetch, and ends full.
    EXPECT_EQ(static_cast<double>(missing), reported.total);
    EXPECT_EQ(reported.total, reported.now);
    EXPECT_EQ((Names{kName, base_file_name}), files_in(work))
        << "nothing of the assembly, nor a kept part, is left";
}

TEST_F(Differential, ServersThatWillNotSendSeveralRangesGetOneAtATime)
{
    for (Ranges ranges : {Ranges::several_refused, Ranges::several_ignored}) {
        SCOPED_TRACE(ranges == Ranges::several_refused ? "answered 501" : "answered 200 whole");
        site.set_ranges(ranges);
        site.range_bytes = 0;
        site.single = 0;
        fs::remove(work / kName);
        EXPECT_EQ(differential_outcome::done, upgrade());
        EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
        EXPECT_EQ("", said);
        EXPECT_GT(site.several.load(), 0);
        EXPECT_GT(site.single.load(), 1);
        EXPECT_EQ(static_cast<long long>(expected_fetch()), site.range_bytes.load());
    }
}

TEST_F(Differential, EveryFailureFallsBackToTheWholePackageWithOneLine)
{
    const std::string other_index = index_text(with_flipped_byte(releases().new_package));
    std::string misnamed = index;  // as long as the index, but not it
    std::string other_chunker = index;  // cut, it says, in a way not known here
    other_chunker.replace(other_chunker.find("chunker gear-v1 "), 16, "chunker gear-v9 ");
    misnamed[misnamed.size() - 2] = misnamed[misnamed.size() - 2] == '0' ? '1' : '0';
    struct {
        const char *name;
        Ranges ranges;
        std::string index;      // served
        std::string named;      // in the document
        int index_status;
        std::string reason;     // "" where it names a place that varies
        const char *reason_start;
    } cases[] = {
        {"server_ignores_ranges", Ranges::ignored, index, index, 200, "the server does not send ranges", ""},
        {"corrupted_chunk", Ranges::corrupted, index, index, 200, "", "the chunk at byte "},
        {"index_of_other_bytes", Ranges::served, other_index, other_index, 200, "", "the chunk at byte "},
        {"index_not_the_documents", Ranges::served, index, misnamed, 200,
         "the index's sha256 is not the one named", ""},
        {"no_index_on_the_server", Ranges::served, index, index, 404,
         "the index was answered with status 404", ""},
        {"index_longer_than_named", Ranges::served, index + "0 1 x\n", index, 200,
         "the index is larger than the " + std::to_string(index.size()) + " bytes named", ""},
        // Named and signed as it is, and still no index.
        {"index_of_another_chunker", Ranges::served, other_chunker, other_chunker, 200,
         "the index names a chunker this updater does not know", ""},
        {"index_malformed", Ranges::served, "upgrade chunk index v1\n", "upgrade chunk index v1\n", 200,
         "the index is malformed (bad chunking sizes)", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        site.set_ranges(c.ranges);
        site.set_index(c.index, c.index_status);
        facts_for(c.named);
        fs::remove(work / kName);
        said.clear();
        EXPECT_EQ(differential_outcome::fell_back, upgrade());
        EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
        if (!c.reason.empty()) {
            EXPECT_EQ(fallback_line(c.reason), said);
        } else {
            EXPECT_EQ(0u, said.find(kLinePrefix + std::string(c.reason_start))) << said;
            EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
            EXPECT_TRUE(said.ends_with(std::string(" fails its sha256 check") + kLineSuffix)) << said;
        }
        EXPECT_EQ((Names{kName, base_file_name}), files_in(work));
    }
}

// Indexes published before the chunker had a name still spare the download.
TEST_F(Differential, AnIndexWithoutAChunkerNameIsStillUsed)
{
    std::string unnamed = index;
    unnamed.replace(unnamed.find("chunker gear-v1 "), 16, "chunking ");
    site.set_index(unnamed);
    facts_for(unnamed);
    EXPECT_EQ(differential_outcome::done, upgrade());
    EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
    EXPECT_EQ("", said);
    EXPECT_EQ(static_cast<long long>(expected_fetch()), site.range_bytes.load());
    EXPECT_EQ(0, site.whole.load());
}

// The two ends of what a base may share with the package.
TEST_F(Differential, ABaseOfAllOrNoneOfThePackage)
{
    struct {
        const char *name;
        std::string base;
        differential_outcome outcome;
        std::string said;
        int whole;  // requests for the whole package
    } cases[] = {
        {"the_same_package", releases().new_package, differential_outcome::done, "", 0},
        {"nothing_in_common", make_package(1 << 20, 4), differential_outcome::fell_back,
         fallback_line("the base has no chunk of the package"), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(work / "installed", c.base);
        ASSERT_TRUE(keep_base((work / "installed").c_str()));
        fs::remove(work / "installed");
        fs::remove(work / kName);
        site.whole = 0;
        said.clear();
        EXPECT_EQ(c.outcome, upgrade());
        EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
        EXPECT_EQ(c.said, said);
        EXPECT_EQ(0, site.several + site.single) << "no piece was asked for";
        EXPECT_EQ(c.whole, site.whole.load());
    }
}

TEST_F(Differential, WithoutABaseThePackageComesWholeAndNothingIsSaid)
{
    fs::remove(work / base_file_name);
    EXPECT_EQ(differential_outcome::not_tried, upgrade());
    EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
    EXPECT_EQ("", said);
    EXPECT_EQ(0, site.several + site.single);
}

TEST_F(Differential, ALinkAtTheBasesNameIsNotFollowed)
{
    fs::rename(work / base_file_name, dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", work / base_file_name);
    EXPECT_EQ(differential_outcome::not_tried, upgrade());
    EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
    EXPECT_EQ("", said);
    EXPECT_EQ(0, site.several + site.single);
}

TEST_F(Differential, AClosedWindowAbandonsItAndNothingFollows)
{
    reported.abandon = true;
    std::string url = site.url("/" + std::string(kName));
    EXPECT_EQ(differential_outcome::abandoned,
              differential_download(url.c_str(), (work / kName).c_str(), &facts, record_progress, &reported,
                                    nullptr));
    EXPECT_EQ("", said);
    EXPECT_EQ(Names{base_file_name}, files_in(work));
}

// Answers no library would give, played byte for byte.
TEST_F(Differential, MalformedAnswersFallBack)
{
    const std::string size = std::to_string(releases().new_package.size());
    auto reply = [](const std::string &headers, const std::string &body) {
        Reply r;
        r.pieces.push_back({"HTTP/1.1 206 Partial Content\r\n" + headers + "Content-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body});
        return r;
    };
    const std::string multipart = "Content-Type: multipart/byteranges; boundary=XX\r\n";
    struct {
        const char *name;
        Reply reply;
        std::string reason;
    } cases[] = {
        {"a_range_not_asked_for", reply("Content-Range: bytes 0-9/" + size + "\r\n", "0123456789"),
         "the server answered with a range that was not asked for"},
        {"no_content_range", reply("", "0123456789"), "the server answered with a range that was not asked for"},
        {"multipart_without_parts", reply(multipart, "--XX--\r\n"), "a short multipart body"},
        {"multipart_cut_short", reply(multipart, "--XX\r\nContent-Range: bytes 0-"),
         "a short multipart body"},
        {"multipart_part_of_another_file", reply(multipart, "--XX\r\nContent-Range: bytes 0-1/7\r\n\r\nab\r\n--XX--"),
         "the server answered with a range that was not asked for"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer server([&](const std::string &) { return c.reply; });
        said.clear();
        EXPECT_EQ(differential_outcome::fell_back,
                  differential_download(server.url("/new.tar").c_str(), (work / kName).c_str(), &facts,
                                        nullptr, nullptr, nullptr));
        EXPECT_EQ(fallback_line(c.reason), said);
        EXPECT_EQ((Names{base_file_name, differential_part_name}), files_in(work))
            << "what was assembled, all of it checked, stays for the next try";
    }
}

// Each part asked for, right, then bytes after the closing delimiter that
// go on as long as the client reads.
TEST_F(Differential, AMultipartBodyThatNeverEndsIsCutOff)
{
    const std::string &package = releases().new_package;
    FaultServer server([&](const std::string &, const std::string &head) {
        std::string body;
        size_t at = head.find("Range: bytes=") + 13;
        const std::string asked = head.substr(at, head.find("\r\n", at) - at);
        for (std::string_view ranges = asked; !ranges.empty();) {
            size_t first = 0, last = 0;
            int used = 0;
            sscanf(ranges.data(), "%zu-%zu%n", &first, &last, &used);
            body += "--XX\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                    std::to_string(package.size()) + "\r\n\r\n" + package.substr(first, last - first + 1) + "\r\n";
            ranges.remove_prefix(std::min(ranges.size(), static_cast<size_t>(used) + 1));
        }
        Reply r;
        r.pieces.push_back({"HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=XX\r\n"
                            "Connection: close\r\n\r\n" + body + "--XX--\r\n"});
        r.repeat.bytes = std::string(64 << 10, 'e');
        return r;
    });
    EXPECT_EQ(differential_outcome::fell_back,
              differential_download(server.url("/new.tar").c_str(), (work / kName).c_str(), &facts, nullptr, nullptr,
                                    nullptr));
    EXPECT_EQ(fallback_line("a malformed multipart body (an epilogue without end)"), said);
}

// Bytes that never reach the package do not hold the stall limit off: a
// redirect's body that goes on for ever. The package's own bytes must keep
// coming.
TEST_F(Differential, ARedirectThatNeverEndsIsCutOff)
{
    settings.limits.package_stall_seconds = 1;
    FaultServer server([](const std::string &) {
        Reply r;
        r.pieces.push_back({"HTTP/1.1 302 Found\r\nLocation: /new.tar\r\nTransfer-Encoding: chunked\r\n\r\n"});
        r.repeat = {"4\r\nabcd\r\n", std::chrono::milliseconds(100)};
        return r;
    });
    EXPECT_EQ(differential_outcome::fell_back,
              differential_download(server.url("/new.tar").c_str(), (work / kName).c_str(), &facts, nullptr, nullptr,
                                    nullptr));
    EXPECT_EQ(fallback_line("the package came at under 1 byte/s for 1 s"), said);
}

// What the window waits for, slowed or stopped by the server: the index at
// 2 bytes/s ends within the time its length allows, a range stopped
// mid-body on a connection held open ends by the stall limit, each with
// one line; and closing the window ends either at once, whatever the
// limits (a minute here), with nothing said.
TEST_F(Differential, ASlowTransferEndsInBoundedTimeAndTheWindowCanLeaveIt)
{
    const std::string &package = releases().new_package;
    FaultServer slow([&](const std::string &path, const std::string &head) {
        return path.ends_with(".index") ? half_a_range_then_a_trickle(index, head)
                                        : half_a_range_then_silence(package, head);
    });
    // Each row's limits leave one of them to end the transfer, if any does.
    struct {
        const char *name;
        bool slow_index;     // else the ranges stop
        bool window_closes;  // once the slow transfer is under way
        long index_seconds, stall_seconds;
        differential_outcome outcome;
        std::string said;
    } cases[] = {
        {"index_at_2_bytes_a_second", true, false, 2, 60, differential_outcome::fell_back,
         fallback_line("the index could not be fetched (28 Timeout was reached)")},
        {"window_closed_during_the_index", true, true, 60, 60, differential_outcome::abandoned, ""},
        {"range_stopped_mid_body", false, false, 60, 1, differential_outcome::fell_back,
         fallback_line("the package came at under 1 byte/s for 1 s")},
        {"window_closed_during_the_ranges", false, true, 60, 60, differential_outcome::abandoned, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(work / differential_part_name);
        said.clear();
        settings.limits.index_seconds = c.index_seconds;
        settings.limits.package_stall_seconds = c.stall_seconds;
        if (c.slow_index)
            snprintf(facts.index_url, sizeof facts.index_url, "%s", slow.url("/new.tar.index").c_str());
        else
            facts_for(index);
        const std::string url = c.slow_index ? site.url("/" + std::string(kName)) : slow.url("/" + std::string(kName));
        const int asked_before = slow.requests(".index");
        ClosingWindow window{[&](double total, double now) {
            if (!c.window_closes)
                return false;
            return c.slow_index ? slow.requests(".index") > asked_before : total > 0 && now > 0;
        }};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.outcome, differential_download(url.c_str(), (work / kName).c_str(), &facts,
                                                   closing_window_progress, &window, nullptr));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(c.said, said);
        EXPECT_FALSE(window.gave_up) << "nothing ended the transfer";
        if (c.slow_index && !c.window_closes) {
            EXPECT_GE(took, std::chrono::seconds(settings.limits.index_seconds)) << "never before its time";
            EXPECT_LT(took, waited_transfer_time(index.size()) + std::chrono::seconds(2))
                << "its time and a little slack, no more";
        }
    }
}

// A try that stops short leaves what it assembled; the next one fetches
// only the checked chunks that are not in it yet.
TEST_F(Differential, AnInterruptedDownloadResumesWhereItStopped)
{
    struct {
        const char *name;
        std::function<void()> interrupt;  // set up how the first try stops
        differential_outcome first;
    } cases[] = {
        {"window_closed_halfway", [this] { reported.abandon_halfway = true; }, differential_outcome::abandoned},
        {"server_failing_halfway", [this] { site.fail_from(3); }, differential_outcome::fell_back},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One range per request, one at a time: the try stops between chunks.
        settings.range_fetching = range_fetch_settings{1, 1};
        reported = Reported{};
        fs::remove(work / kName);
        site.range_bytes = 0;
        c.interrupt();
        std::string url = site.url("/" + std::string(kName));
        EXPECT_EQ(c.first, differential_download(url.c_str(), (work / kName).c_str(), &facts,
                                                 record_progress, &reported, nullptr));
        EXPECT_EQ((Names{base_file_name, differential_part_name}), files_in(work)) << said;
        const long long before = site.range_bytes;
        EXPECT_GT(before, 0);

        reported = Reported{};
        site.fail_from(0);
        site.range_bytes = 0;
        said.clear();
        EXPECT_EQ(differential_outcome::done, upgrade());
        EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
        EXPECT_EQ("", said);
        const long long after = site.range_bytes;
        EXPECT_GT(after, 0);
        EXPECT_LT(after, static_cast<long long>(expected_fetch())) << "what the first try got stays got";
        EXPECT_GE(before + after, static_cast<long long>(expected_fetch()));
        EXPECT_EQ(static_cast<double>(after), reported.total) << "the bar counts what is left to fetch";
        EXPECT_EQ((Names{kName, base_file_name}), files_in(work));
    }
}

// Only the chunks that pass their check are taken from a part left behind,
// whoever left it; what holds its name is never written through.
TEST_F(Differential, APartLeftBehindIsCheckedAndNeverWrittenThrough)
{
    const std::string victim_bytes = make_package(releases().new_package.size(), 5);
    const fs::path part = work / differential_part_name;
    struct {
        const char *name;
        std::function<void()> plant;
        long long fetched;  // -1: all that the base lacks
    } cases[] = {
        {"a_part_of_other_bytes", [&] { write_file(part, victim_bytes); }, -1},
        {"a_part_of_the_whole_package", [&] { write_file(part, releases().new_package); }, 0},
        {"a_link_to_a_file_of_the_users", [&] { fs::create_symlink(dir / "victim", part); }, -1},
        {"a_second_name_of_a_file_of_the_users", [&] { fs::create_hard_link(dir / "victim", part); }, -1},
        {"a_fifo", [&] { ASSERT_EQ(0, mkfifo(part.c_str(), 0600)); }, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "victim", victim_bytes);
        fs::remove(work / kName);
        fs::remove(part);
        c.plant();
        site.range_bytes = 0;
        said.clear();
        EXPECT_EQ(differential_outcome::done, upgrade());
        EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
        EXPECT_TRUE(same_bytes(read_file(dir / "victim"), victim_bytes)) << "the user's file is untouched";
        EXPECT_EQ("", said);
        EXPECT_EQ(c.fetched < 0 ? static_cast<long long>(expected_fetch()) : c.fetched, site.range_bytes.load());
    }
}

// The index saved beside the base spares reading the base; believed or
// not, the assembled package is checked whole.
TEST_F(Differential, TheBasesSavedIndexIsUsedWhileItHoldsAndCaughtWhenItLies)
{
    const fs::path base = work / base_file_name;
    const std::string path = (work / kName).string();
    auto save_index = [&] { ASSERT_TRUE(keep_base_index(path.c_str(), nullptr, [] { return true; })); };
    auto set_mtime = [&](const struct timespec &when) {
        timespec times[2] = {{0, UTIME_OMIT}, when};
        ASSERT_EQ(0, utimensat(AT_FDCWD, base.c_str(), times, 0));
    };
    // One byte of the base changed where no edit lies: a chunk the package
    // holds is then no longer in the base as its index says.
    auto rewrite_base = [&] {
        const char changed = static_cast<char>(releases().old_package[3 << 20] ^ 0x5a);
        struct stat st = {};
        EXPECT_EQ(0, stat(base.c_str(), &st));
        int fd = open(base.c_str(), O_WRONLY);
        EXPECT_EQ(1, pwrite(fd, &changed, 1, 3 << 20));
        close(fd);
        return st.st_mtim;
    };
    struct {
        const char *name;
        std::function<void()> prepare;
        differential_outcome outcome;
        std::string said;
        long long fetched;  // -1: all that the old release lacks; -2: more than that
        Names left;
    } cases[] = {
        {"saved_and_true", [&] { save_index(); }, differential_outcome::done, "", -1,
         {kName, base_file_name, base_index_name}},
        {"base_written_since", [&] {
             save_index();
             rewrite_base();
         }, differential_outcome::done, "", -2, {kName, base_file_name, base_index_name}},
        // Believed, and caught by the final check; never believed again.
        {"base_written_since_with_its_time_put_back", [&] {
             save_index();
             struct timespec saved = rewrite_base();
             set_mtime(saved);
         }, differential_outcome::fell_back,
         fallback_line("the assembled package's sha256 is not the one promised"), -1,
         {kName, base_file_name}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(work / "installed", releases().old_package);
        ASSERT_TRUE(keep_base((work / "installed").c_str()));
        fs::remove(work / "installed");
        fs::remove(work / kName);
        c.prepare();
        site.range_bytes = 0;
        said.clear();
        EXPECT_EQ(c.outcome, upgrade());
        EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
        EXPECT_EQ(c.said, said);
        if (c.fetched == -1)
            EXPECT_EQ(static_cast<long long>(expected_fetch()), site.range_bytes.load());
        else
            EXPECT_GT(site.range_bytes.load(), static_cast<long long>(expected_fetch()))
                << "the chunk rewritten is fetched too";
        EXPECT_EQ(c.left, files_in(work)) << "a part that failed its check is not kept";
    }
}

// The index alone says how long the package is, and a tiny one may name a
// huge package: the room for it is measured before the part is sized,
// whether or not the document promises a size, and a part kept from an
// earlier try goes rather than hold room that the whole download needs.
TEST_F(Differential, WithoutRoomItFallsBackBeforeThePartIsSized)
{
    // The whole file system as the reserve: no room at all, whatever other
    // tests write meanwhile.
    settings.disk_reserve = {1LL << 50, 0, 100, LLONG_MAX};
    struct statvfs disk;
    ASSERT_EQ(0, statvfs(work.c_str(), &disk));
    const long long reserve = reserve_for(static_cast<long long>(disk.f_blocks) * static_cast<long long>(disk.f_frsize),
                                          settings.disk_reserve);
    const std::string part = std::string(differential_part_name);
    std::string url = site.url("/" + std::string(kName));
    struct {
        const char *name;
        long long size;
        bool part_kept_before;
    } cases[] = {
        {"size_promised", static_cast<long long>(releases().new_package.size()), false},
        {"no_size", -1, false},
        {"part_of_an_earlier_try", -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(work / kName);
        if (c.part_kept_before)
            write_file(work / part, releases().new_package.substr(0, 1 << 20));
        facts.size = c.size;
        said.clear();
        site.range_bytes = 0;
        EXPECT_EQ(differential_outcome::fell_back,
                  differential_download(url.c_str(), (work / kName).c_str(), &facts, nullptr, nullptr, nullptr));
        EXPECT_EQ(fallback_line("the disk would drop below its reserve of " + std::to_string(reserve >> 20) + " MiB"),
                  said);
        EXPECT_EQ(Names{base_file_name}, files_in(work)) << "nothing is left to take the room";
        EXPECT_EQ(0, site.range_bytes.load()) << "nothing was fetched";
    }
}

}  // namespace
