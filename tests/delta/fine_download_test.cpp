// The fine level of the differential download against a real server on
// 127.0.0.1: what it saves, and every fine index that cannot be used (gone,
// not ranged, of another length, garbage, lying) costing no more than the
// download without it.
#include "bytes.h"
#include "chunks.h"
#include "closing_window.h"
#include "common/console.h"
#include "common/fd_io.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "common/upgrade_globals.h"
#include "delta/base.h"
#include "delta/differential.h"
#include "delta/waited_transfer.h"
#include "download/download.h"
#include "files/working_files.h"
#include "format/fine_index.h"
#include "http_server.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace fs = std::filesystem;

namespace {

// Runs differential_download in a temporary directory against local HTTP servers and judges it by
// what it leaves behind: the outcome, the finished bytes, the files in the directory, the console
// text, and the package bytes asked for by range. Releases builds one pair of packages with their
// indexes, shared by the tests, and Site serves them and does the counting. The FineDownload
// fixture keeps the old release as the base and fills in the facts that lead the download to the
// site. Tests then bend the site, the facts or the global settings and call upgrade(). A test with
// several cases removes the finished package and resets what it counts before each run.
const char kName[] = "new.tar";

// Two releases of 4 MiB with six small edits far apart.
struct Releases {
    // The order of these four members matters: each initializer reads members declared above it,
    // and C++ initializes them in declaration order.
    std::string old_package = make_package(4 << 20, 23);
    std::string new_package = edited(old_package);
    std::string index = index_text(new_package);
    std::string fine = fine_index_text(new_package, index);

    // Even edits overwrite 300 bytes in place and odd ones insert 700, so data behind an insertion
    // sits at a new offset. Edit 0 is at 200000 and edit 5 at 5 * 665600 + 200000 = 3528000,
    // inside the 4194304 bytes. The three insertions make the new package 2100 bytes longer than
    // the old one.
    static std::string edited(std::string bytes)
    {
        const std::string fresh = make_package(20000, 77);
        // Goes from the last edit to the first: an insertion moves only what lies behind it, so
        // the offsets still to be used mean the same place as in the old package.
        for (int i = 5; i >= 0; --i) {
            size_t at = static_cast<size_t>(i) * (650 << 10) + 200000;
            if (i % 2 == 0)
                bytes.replace(at, 300, fresh.substr(i * 1000, 300));
            else
                bytes.insert(at, fresh.substr(i * 2000, 700));
        }
        return bytes;
    }

    static std::string fine_index_text(const std::string &bytes, const std::string &index_text)
    {
        // The index is read back from its text, and the hash handed on is of that same text, so
        // the fine index is tied to exactly the bytes the site serves as the index.
        const char *why = "";
        std::optional<chunk_index> top = read_chunk_index(index_text, &why);
        return top ? fine_index_of(bytes, *top, sha256_hex(index_text)) : "";
    }
};

const Releases &releases()
{
    // Built on first use and then shared. Initialization of a local static is thread safe, which
    // matters because the server's handlers call this too; the object is const, so tests alter
    // copies.
    static const Releases r;
    return r;
}

// How the fine index is served.
enum class FineServed { ranged, whole_only, missing };

// The release on a real server, which counts what it sends.
class Site {
public:
    Site()
    {
        server_.http().Get("/" + std::string(kName), [this](const test_http::Request &req, test_http::Response &res) {
            // With package ranges switched off, a range request is answered with status 200 and
            // the whole package, and nothing is added to package_bytes.
            if (!package_ranges_ && !req.ranges.empty()) {
                res.status = 200;
                res.set_content(releases().new_package, "application/x-tar");
                return;
            }
            // Both ends of a range are inclusive, hence the + 1: 0 to 299 counts as 300. The count
            // is taken when the request is handled, so a transfer cut later still counts all it
            // asked for, and a request without ranges counts nothing.
            for (const auto &[first, last] : req.ranges)
                package_bytes += last - first + 1;
            res.set_content(releases().new_package, "application/x-tar");
        });
        server_.http().Get("/new.tar.index", [](const test_http::Request &, test_http::Response &res) {
            res.set_content(releases().index, "text/plain");
        });
        server_.http().Get("/new.tar.fine", [this](const test_http::Request &req, test_http::Response &res) {
            // Counted before the choice of answer, so a request that ends in 404 is included.
            ++fine_requests;
            std::lock_guard<std::mutex> lock(mutex_);
            if (served_ == FineServed::missing) {
                res.status = 404;
                return;
            }
            if (served_ == FineServed::whole_only && !req.ranges.empty())
                res.status = 200;
            res.set_content(fine_, "application/octet-stream");
        });
        // Set before the server starts, so no handler can be reading it yet and the lock is not
        // needed.
        fine_ = releases().fine;
        server_.start();
    }

    // Replaces the body and the way it is served under one lock, so a handler sees either the old
    // pair or the new one. Leaving out the second argument also goes back to ranged serving, which
    // the case loop uses to undo a case.
    void serve_fine(const std::string &fine, FineServed served = FineServed::ranged)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fine_ = fine;
        served_ = served;
    }
    void without_package_ranges() { package_ranges_ = false; }
    std::string url(const std::string &path) const { return server_.url(path); }

    std::atomic<long long> package_bytes{0};  // of the package, asked for by range
    std::atomic<int> fine_requests{0};

private:
    std::mutex mutex_;
    std::string fine_;
    FineServed served_ = FineServed::ranged;
    std::atomic<bool> package_ranges_{true};
    // Declared last and so destroyed first, while the mutex, strings and counters its handlers
    // reach through this still exist.
    TestServer server_;
};

// A nonzero return asks the download to stop. With a total of 1000 that happens from 500 on;
// without the check on total, a first call with both at zero would stop it before anything came.
int abandon_halfway(void *, double total, double now, double, double)
{
    return total > 0 && now >= total / 2 ? 1 : 0;
}

class FineDownload : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE("", releases().fine);
        // The old release has to lie under the package's name for keep_base to take it as the
        // base. The remove afterwards does nothing if the file is already gone, so either way the
        // download starts without a package.
        write_file(work / kName, releases().old_package);
        ASSERT_TRUE(keep_base((work / kName).c_str()));
        fs::remove(work / kName);
        const std::string &index = releases().index;
        snprintf(facts.sha256, sizeof facts.sha256, "%s", sha256_hex(releases().new_package).c_str());
        facts.size = static_cast<long long>(releases().new_package.size());
        snprintf(facts.index_url, sizeof facts.index_url, "%s", site.url("/new.tar.index").c_str());
        facts.index_size = static_cast<long long>(index.size());
        snprintf(facts.index_sha256, sizeof facts.index_sha256, "%s", sha256_hex(index).c_str());
        // Only an address and a length are given for the fine index, while the index also gets a
        // hash. That lets the cases below serve altered contents of the right length.
        snprintf(facts.fine_index_url, sizeof facts.fine_index_url, "%s", site.url("/new.tar.fine").c_str());
        facts.fine_index_size = static_cast<long long>(releases().fine.size());
        console_capture = &said;
    }
    // console_capture points at a member of this fixture, so it is cleared before that member is
    // destroyed.
    void TearDown() override { console_capture = nullptr; }

    // The progress function gets a null context, so one passed here must not use its first
    // argument. A test that needs a context calls differential_download itself.
    differential_outcome upgrade(range_progress_fn progress = nullptr)
    {
        const std::string url = site.url("/" + std::string(kName));
        return differential_download(url.c_str(), (work / kName).c_str(), &facts, progress, nullptr, nullptr);
    }

    // What the download without a fine index fetches of the package.
    uint64_t whole_chunks() const
    {
        // Worked out from the chunk lists of the two releases and not from the site's counter, so
        // it is a yardstick independent of the download being measured.
        return missing_bytes(index_of(releases().old_package)->chunks, index_of(releases().new_package)->chunks);
    }

    settings_scope restore_settings;
    ScopedTempDir dir{"fine download"};
    // Initialized from dir, which therefore has to be declared before it.
    fs::path work = dir.path();
    Site site;
    package_facts facts{};
    std::string said;
};

TEST_F(FineDownload, FetchesOnlyTheChangedFineChunksWithOneRequestMore)
{
    EXPECT_EQ(differential_outcome::done, upgrade());
    EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
    EXPECT_EQ("", said);
    EXPECT_GE(1 + static_cast<int>(settings.range_fetching.transfers), site.fine_requests.load())
        << "the table came beside the index, and the sections at once, in one request per connection";
    // Shows that the counter saw range requests at all; without this the upper bound below would
    // also hold for a count of zero.
    EXPECT_GT(site.package_bytes.load(), 0);
    EXPECT_LT(site.package_bytes.load(), static_cast<long long>(whole_chunks()) / 8)
        << "an edit of a few hundred bytes costs a few fine chunks, not whole chunks";
    // The exact list also shows that no part file stays behind after success.
    EXPECT_EQ((Names{kName, base_file_name}), files_in(work));
}

// Whatever is wrong with the fine index, the chunks come whole, as they
// would without it, and nothing is said.
TEST_F(FineDownload, AFineIndexThatCannotBeUsedCostsTheWholeChunks)
{
    // As long as the real fine index, so the length agrees with the facts and only the contents
    // are wrong.
    std::string garbage = make_package(releases().fine.size(), 3);
    std::string lying = releases().fine;
    // Every section's first two entries swapped: lengths that add up, hashes
    // that name real pieces, in the wrong places.
    const size_t entry = fine_entry_size(default_fine_layout);
    const uint64_t sections = fine_sections_start(*index_of(releases().new_package));
    // The condition asks for two whole entries at each position, so the swap stays inside the
    // string and never changes its length.
    for (size_t at = sections; at + 2 * entry <= lying.size(); at += 64 * entry) {
        // A copy is needed because the next line overwrites these bytes.
        std::string first = lying.substr(at, entry);
        lying.replace(at, entry, lying.substr(at + entry, entry));
        lying.replace(at + entry, entry, first);
    }
    // One chunk said to have a fine chunk more and the next one fewer: the
    // length adds up, every section after the first is read in the wrong
    // place.
    std::string shifted = releases().fine;
    // The two bytes changed belong to neighbouring table entries, two bytes apart. Values of 64
    // and 64 would become 65 and 63, still 128 together.
    shifted[fine_header_size] = static_cast<char>(shifted[fine_header_size] + 1);
    shifted[fine_header_size + 2] = static_cast<char>(shifted[fine_header_size + 2] - 1);
    std::string older = releases().fine;
    // The replacement is as long as the marker, so the length still matches the facts. If the
    // marker were not there, find would return npos and replace would throw, which fails the test
    // instead of serving an unaltered index.
    older.replace(older.find(" v2\n"), 4, " v1\n");
    const struct {
        const char *name;
        std::function<void(Site &, package_facts &)> set_up;
    } cases[] = {
        {"missing", [](Site &s, package_facts &) { s.serve_fine(releases().fine, FineServed::missing); }},
        {"not_ranged", [](Site &s, package_facts &) { s.serve_fine(releases().fine, FineServed::whole_only); }},
        {"another_length_named", [](Site &, package_facts &f) { ++f.fine_index_size; }},
        {"oversized_length_named", [](Site &, package_facts &f) { f.fine_index_size = 1LL << 40; }},
        {"served_longer", [](Site &s, package_facts &) { s.serve_fine(releases().fine + std::string(4096, 'x')); }},
        {"garbage", [garbage](Site &s, package_facts &) { s.serve_fine(garbage); }},
        {"lying_sections", [lying](Site &s, package_facts &) { s.serve_fine(lying); }},
        {"lying_table", [shifted](Site &s, package_facts &) { s.serve_fine(shifted); }},
        {"older_format", [older](Site &s, package_facts &) { s.serve_fine(older); }},
        {"named_shorter_than_its_table", [](Site &, package_facts &f) { f.fine_index_size = fine_header_size + 3; }},
        {"of_another_index", [](Site &s, package_facts &) {
             std::string other = releases().fine;
             // The + 6 steps over the word and its space to the first characters of the value
             // behind it; four are exchanged for four, so the length stays right.
             other.replace(other.find("index ") + 6, 4, "0000");
             s.serve_fine(other);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(work / kName);
        // A case may change the facts, the site or both. The facts are put back from this copy and
        // the site by serve_fine at the end of the loop, so no case inherits another's fault.
        const package_facts kept = facts;
        c.set_up(site, facts);
        site.package_bytes = 0;
        said.clear();
        EXPECT_EQ(differential_outcome::done, upgrade());
        EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
        EXPECT_EQ("", said);
        // The allowance is a quarter on top: if the whole chunks came to 400000 bytes, up to
        // 500000 would pass.
        EXPECT_LE(site.package_bytes.load(), static_cast<long long>(whole_chunks() + whole_chunks() / 4))
            << "no more than the whole chunks, and the few fine pieces that proved false";
        EXPECT_EQ((Names{kName, base_file_name}), files_in(work));
        facts = kept;
        site.serve_fine(releases().fine);
    }
}

// Past what the fine level may hold, chunks come whole: with room for
// only some sections, those chunks are cut finer and the others fetched
// whole; with no room for the base, no piece is found in it.
TEST_F(FineDownload, PastItsLimitsTheFineLevelLeavesChunksWhole)
{
    ASSERT_EQ(differential_outcome::done, upgrade());
    // Copied out of the counter, which the loop sets back to zero, to serve as the lower bound for
    // both cases.
    const long long unlimited = site.package_bytes;
    // An average that also spreads the header and table over the chunks, so it comes out a little
    // above a section's mean size.
    const uint64_t one_section = releases().fine.size() / index_of(releases().new_package)->chunks.size();
    const struct {
        const char *name;
        fine_level_settings limits;
    } cases[] = {
        {"room_for_a_few_sections", {3 * one_section, 192 << 20}},
        {"no_room_for_the_base", {1 << 20, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(work / kName);
        settings.fine_level = c.limits;
        site.package_bytes = 0;
        EXPECT_EQ(differential_outcome::done, upgrade());
        EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
        EXPECT_EQ("", said);
        // The two bounds together show that the limit took effect, since more was fetched than
        // without it, and that it cost no more than fetching every missing chunk whole.
        EXPECT_GT(site.package_bytes.load(), unlimited);
        EXPECT_LE(site.package_bytes.load(), static_cast<long long>(whole_chunks()));
    }
}

TEST_F(FineDownload, AServerWithoutRangesGetsTheWholePackageAsBefore)
{
    site.without_package_ranges();
    EXPECT_EQ(differential_outcome::fell_back, upgrade());
    EXPECT_EQ("differential download not possible: the server does not send ranges; downloading the "
              "whole package.\n",
              said);
    EXPECT_FALSE(fs::exists(work / kName)) << "nothing was named as the package";
    const std::string url = site.url("/" + std::string(kName));
    // Falling back leaves the whole download to the caller, so the test makes that call itself,
    // with the same facts.
    EXPECT_EQ(0, downloadfile_from_url(url.c_str(), (work / kName).c_str(), &facts));
    EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
}

// The fine index's table or its sections at 2 bytes/s end within the time
// their length allows, and stopped mid-body by the stall limit, with one
// line, and cost only the chunks fetched whole; closing the window during
// either ends it at once, whatever the limits (a minute here), with
// nothing said.
TEST_F(FineDownload, ASlowFineIndexEndsInBoundedTimeAndTheWindowCanLeaveIt)
{
    const std::string &fine = releases().fine;
    // The server's handler reads these while the test sets them for each case, hence the atomics.
    std::atomic<bool> slow_table{false};
    std::atomic<bool> silent{false};  // after the first half, nothing: else 2 bytes/s
    std::atomic<int> sections_asked{0};
    FaultServer slow([&](const std::string &, const std::string &head) {
        size_t first = 0, last = 0;
        // Tells the two kinds of request apart by where the range starts: at byte 0 it is the
        // table, anywhere else it counts as sections.
        const bool table = first_range(head, &first, &last) && first == 0;
        if (!table)
            ++sections_asked;
        // Answers the part that is not being slowed in full and at once. With slow_table set, a
        // table request falls through to the slow replies and sections are answered here; with it
        // clear, the other way round.
        if (table != slow_table.load()) {
            Reply whole;
            // The range's end is inclusive: for bytes 0 to 99 the length sent is 100.
            whole.pieces.push_back({"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                                    "-" + std::to_string(last) + "/" + std::to_string(fine.size()) +
                                    "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n" +
                                    fine.substr(first, last - first + 1)});
            return whole;
        }
        return silent ? half_a_range_then_silence(fine, head) : half_a_range_then_a_trickle(fine, head);
    });
    // Only the fine index moves to the slow server; the package and its index still come from
    // site.
    snprintf(facts.fine_index_url, sizeof facts.fine_index_url, "%s", slow.url("/new.tar.fine").c_str());
    const std::string line = "the fine index took over 2 s: the chunks are fetched whole.\n";
    // Each row's limits leave one of them to end the transfer, if any does.
    struct {
        const char *name;
        bool table;          // the table is slow, else the sections are
        bool silent;         // it stops mid-body
        bool window_closes;  // once the slow transfer is under way
        long index_seconds, stall_seconds;
        differential_outcome outcome;
        std::string said;
    } cases[] = {
        {"table_at_2_bytes_a_second", true, false, false, 2, 60, differential_outcome::done, line},
        {"table_stopped_mid_body", true, true, false, 60, 1, differential_outcome::done,
         "the fine index came at under 1 byte/s for 1 s: the chunks are fetched whole.\n"},
        {"window_closed_during_the_table", true, false, true, 60, 60, differential_outcome::abandoned, ""},
        {"sections_at_2_bytes_a_second", false, false, false, 2, 60, differential_outcome::done, line},
        {"window_closed_during_the_sections", false, false, true, 60, 60, differential_outcome::abandoned, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(work / kName);
        // An abandoned case may leave a part file, which the next case would resume from instead
        // of starting afresh.
        fs::remove(work / differential_part_name);
        said.clear();
        slow_table = c.table;
        silent = c.silent;
        sections_asked = 0;
        settings.limits.index_seconds = c.index_seconds;
        settings.limits.package_stall_seconds = c.stall_seconds;
        // The slow server's request count runs on through all cases, so a new request shows only
        // against the count taken here; sections_asked is set back to zero instead.
        const int asked_before = slow.requests(".fine");
        // The window closes only in the rows that ask for it, and only once a request of the slow
        // kind has reached the server, so the closing falls into the transfer under test and not
        // before it.
        ClosingWindow window{[&](double, double) {
            return c.window_closes && (c.table ? slow.requests(".fine") > asked_before : sections_asked > 0);
        }};
        const auto start = std::chrono::steady_clock::now();
        const std::string url = site.url("/" + std::string(kName));
        EXPECT_EQ(c.outcome, differential_download(url.c_str(), (work / kName).c_str(), &facts,
                                                   closing_window_progress, &window, nullptr));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(c.said, said);
        EXPECT_FALSE(window.gave_up) << "nothing ended the transfer";
        if (c.outcome == differential_outcome::done) {
            EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
            // Written as milliseconds so that both branches of the conditional give one type. The
            // stalled row must take at least 1 s and less than 1 + 3 = 4 s; the trickling rows
            // take at least 2 s and less than the time allowed for the index's length plus 3 s.
            const auto limit = c.silent ? std::chrono::milliseconds(std::chrono::seconds(c.stall_seconds))
                                        : waited_transfer_time(fine.size());
            EXPECT_GE(took, std::chrono::seconds(c.silent ? c.stall_seconds : c.index_seconds))
                << "never before its time";
            EXPECT_LT(took, limit + std::chrono::seconds(3)) << "its time and a little slack, no more";
        }
    }
}

TEST_F(FineDownload, ACutDownloadResumesWithWhatItGot)
{
    // One range per request, so that the cut falls between fine pieces.
    settings.range_fetching = range_fetch_settings{1, 1};
    EXPECT_EQ(differential_outcome::abandoned, upgrade(abandon_halfway));
    // The part file is there and the package's name is not: a cut download never shows up as a
    // finished one.
    EXPECT_EQ((Names{base_file_name, differential_part_name}), files_in(work));
    const long long first = site.package_bytes;
    EXPECT_GT(first, 0);

    // Cleared so that the bound below measures the second run alone.
    site.package_bytes = 0;
    EXPECT_EQ(differential_outcome::done, upgrade());
    EXPECT_TRUE(same_bytes(read_file(work / kName), releases().new_package));
    // The same bound as for an uncut download, so a second run that went back to fetching whole
    // chunks would exceed it.
    EXPECT_LT(site.package_bytes.load(), static_cast<long long>(whole_chunks()) / 8);
    EXPECT_EQ((Names{kName, base_file_name}), files_in(work));
}

}  // namespace
