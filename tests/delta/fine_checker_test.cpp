// The fine level's chunks assembled beside the fetch, on a real part file:
// the base's pieces copied and the chunks checked on threads of their own
// while the test's thread writes the fetched bytes as a fetch does, a
// repeated piece copied from the part only once its source is in, and
// whatever a write racing with a check or a copy changes never counted as
// checked. And the range requests dealt from the file's front, asked of a
// real server on 127.0.0.1.
#include "bytes.h"
#include "common/fd_io.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "delta/assembly_hash.h"
#include "delta/fine_chunk_checker.h"
#include "delta/range_fetch.h"
#include "download/part_writer.h"
#include "http_server.h"
#include "temp_dir.h"
#include "test_seed.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

// Chunks of odd lengths, so that neighbours share a page of the part.
const std::vector<uint64_t> kLengths = {5000, 6001, 4999, 3001};

chunk_index index_of_lengths(const std::string &package)
{
    chunk_index index{};
    index.size = package.size();
    uint64_t at = 0;
    for (uint64_t length : kLengths) {
        index.chunks.push_back({at, length, sha256_hex(std::string_view(package).substr(at, length))});
        at += length;
    }
    return index;
}

// A part file at the package's length, its writer, and the base beside it.
struct Part {
    ScopedTempDir dir{"fine-checker-test"};
    fd_owner fd;
    fd_owner base;
    std::optional<part_writer> writer;

    Part(uint64_t size, const std::string &base_bytes)
    {
        fd = fd_owner(open((dir / "part").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        EXPECT_EQ(0, ftruncate(fd.get(), static_cast<off_t>(size)));
        write_file(dir / "base", base_bytes);
        base = fd_owner(open((dir / "base").c_str(), O_RDONLY | O_CLOEXEC));
        writer.emplace(fd.get(), size);
    }

    std::string bytes(uint64_t at, uint64_t length) const
    {
        std::string out(length, '\0');
        EXPECT_TRUE(pread_all(fd.get(), out.data(), out.size(), at));
        return out;
    }
};

std::vector<uint64_t> lengths_of(const chunk_index &index)
{
    std::vector<uint64_t> lengths;
    for (const chunk &c : index.chunks)
        lengths.push_back(c.length);
    return lengths;
}

// Writes range `r` of the plan from `package` as a fetch does, in pieces of
// sizes drawn from `random`, telling the checker of each.
void deliver(Part &part, fine_chunk_checker &checker, const fine_plan &plan, size_t r, const std::string &package,
             std::mt19937 &random)
{
    const byte_range &range = plan.ranges[r];
    for (uint64_t at = 0; at < range.length;) {
        const uint64_t size = std::min<uint64_t>(range.length - at, 1 + random() % 700);
        ASSERT_EQ(part_writer::written::done,
                  part.writer->write(package.data() + range.offset + at, size, range.offset + at));
        checker.arrived(r, at, size);
        at += size;
    }
}

// Runs one assembly: ranges delivered in `order`, then `between` (a write
// that races with the checks, as a changing answer would), then finish.
// Returns the chunks that passed, sorted.
template <typename Between>
std::vector<size_t> assemble(Part &part, const chunk_index &index, const fine_plan &plan,
                             const std::string &package, const std::vector<size_t> &order, std::mt19937 &random,
                             Between between, std::string *digest)
{
    assembly_sha256 hash(*part.writer, lengths_of(index));
    std::vector<size_t> passed;
    {
        fine_chunk_checker checker(part.base.get(), *part.writer, index, plan, hash, 2);
        for (size_t r : order)
            deliver(part, checker, plan, r, package, random);
        between();
        passed = checker.finish().passed;
    }
    std::sort(passed.begin(), passed.end());
    if (passed.size() == index.chunks.size()) {
        EXPECT_EQ(assembly_sha256::state::done, hash.wait_for(std::chrono::seconds(30), digest));
    }
    return passed;
}

// Every chunk that passed holds the package's bytes, and no write reaches it.
void expect_passed_hold_the_package(Part &part, const chunk_index &index, const std::vector<size_t> &passed,
                                    const std::string &package)
{
    for (size_t i : passed) {
        const chunk &c = index.chunks[i];
        EXPECT_EQ(package.substr(c.offset, c.length), part.bytes(c.offset, c.length)) << "chunk " << i;
        EXPECT_TRUE(part.writer->accepted(c.offset, c.length)) << "chunk " << i;
        EXPECT_EQ(part_writer::written::refused, part.writer->write("x", 1, c.offset + c.length / 2))
            << "chunk " << i;
    }
}

// The package's chunk 1 comes partly from the base (two pieces), the rest
// of every chunk is fetched: one range over chunks 0 to 1 and one over 2 to
// 3, so that a chunk becomes whole, and is checked, while the bytes right
// after it are still being written.
TEST(FineChunkChecker, AChunkCheckedWhileItsNeighbourIsWrittenPassesWithTheBytesItWasCheckedBy)
{
    const std::string package = make_package(19001, 5);
    const chunk_index index = index_of_lengths(package);
    const uint64_t c1 = index.chunks[1].offset;
    std::string base = make_package(9000, 6);
    base.replace(100, 1500, package.substr(c1 + 1000, 1500));
    base.replace(4000, 700, package.substr(c1 + 4000, 700));
    fine_plan plan;
    plan.chunks = {0, 1, 2, 3};
    plan.copies = {{c1 + 1000, 100, 1500, false}, {c1 + 4000, 4000, 700, false}};
    // What the copies leave of chunks 0 and 1, and all of 2 and 3.
    plan.ranges = {{0, c1 + 1000}, {c1 + 2500, 1500}, {c1 + 4700, index.size - (c1 + 4700)}};
    std::mt19937 random(test_seed());
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Part part(index.size, base);
        std::string digest;
        const std::vector<size_t> passed =
            assemble(part, index, plan, package, {0, 1, 2}, random, [] {}, &digest);
        EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3}), passed);
        expect_passed_hold_the_package(part, index, passed, package);
        EXPECT_EQ(sha256_hex(package), digest);
    }
}

// Chunk 2 repeats a piece of chunk 0, copied from the part: the copy waits
// for its source however late that comes, here after everything else.
TEST(FineChunkChecker, ARepeatedPieceIsCopiedFromThePartOnlyOnceItsSourceIsIn)
{
    std::string package = make_package(19001, 8);
    const chunk_index first = index_of_lengths(package);
    const uint64_t c2 = first.chunks[2].offset;
    package.replace(c2 + 300, 2000, package.substr(700, 2000));
    const chunk_index index = index_of_lengths(package);
    fine_plan plan;
    plan.chunks = {0, 1, 2, 3};
    plan.copies = {{c2 + 300, 700, 2000, true}};
    plan.ranges = {{0, c2 + 300}, {c2 + 2300, index.size - (c2 + 2300)}};
    std::mt19937 random(test_seed());
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Part part(index.size, "");
        std::string digest;
        const std::vector<size_t> passed = assemble(part, index, plan, package, {1, 0}, random, [] {}, &digest);
        EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3}), passed);
        expect_passed_hold_the_package(part, index, passed, package);
        EXPECT_EQ(sha256_hex(package), digest);
    }
}

// Other bytes land on the source of a copy from the part just as the copy
// may be reading it, and on a chunk that may be being checked: whatever
// passes holds the package's bytes, the chunks whose bytes changed do not
// pass, and what does not pass stays open to be fetched whole.
TEST(FineChunkChecker, OtherBytesRacingWithACopyOrACheckAreNeverCountedAsChecked)
{
    std::string package = make_package(19001, 9);
    const chunk_index first = index_of_lengths(package);
    const uint64_t c2 = first.chunks[2].offset;
    package.replace(c2 + 300, 2000, package.substr(700, 2000));
    const chunk_index index = index_of_lengths(package);
    fine_plan plan;
    plan.chunks = {0, 1, 2, 3};
    plan.copies = {{c2 + 300, 700, 2000, true}};
    plan.ranges = {{0, c2 + 300}, {c2 + 2300, index.size - (c2 + 2300)}};
    const std::string other(2000, '\x5a');
    std::mt19937 random(test_seed());
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Part part(index.size, "");
        std::string digest;
        part_writer::written landed = part_writer::written::failed;
        const std::vector<size_t> passed = assemble(
            part, index, plan, package, {1, 0}, random,
            [&] { landed = part.writer->write(other.data(), other.size(), 700); }, &digest);
        expect_passed_hold_the_package(part, index, passed, package);
        if (landed == part_writer::written::done) {
            // The bytes are in chunk 0: it cannot have passed after them.
            EXPECT_EQ(other, part.bytes(700, other.size()));
            EXPECT_FALSE(std::binary_search(passed.begin(), passed.end(), 0u));
        } else {
            // Refused: chunk 0 was accepted first, so it passed as it was.
            EXPECT_EQ(part_writer::written::refused, landed);
            EXPECT_TRUE(std::binary_search(passed.begin(), passed.end(), 0u));
        }
        for (size_t i = 0; i < index.chunks.size(); ++i) {
            if (std::binary_search(passed.begin(), passed.end(), i))
                continue;
            const chunk &c = index.chunks[i];
            EXPECT_EQ(part_writer::written::done,
                      part.writer->write(package.data() + c.offset, c.length, c.offset))
                << "chunk " << i << " can be fetched whole";
        }
    }
}

// A fetch cut short: the chunks whose bytes did not all come, and the one
// whose copy's source never came, do not pass and stay writable.
TEST(FineChunkChecker, ChunksWhoseBytesNeverCameStayToBeFetchedWhole)
{
    std::string package = make_package(19001, 10);
    const chunk_index first = index_of_lengths(package);
    const uint64_t c2 = first.chunks[2].offset;
    package.replace(c2 + 300, 2000, package.substr(700, 2000));
    const chunk_index index = index_of_lengths(package);
    fine_plan plan;
    plan.chunks = {0, 1, 2, 3};
    plan.copies = {{c2 + 300, 700, 2000, true}};
    plan.ranges = {{0, c2 + 300}, {c2 + 2300, index.size - (c2 + 2300)}};
    std::mt19937 random(test_seed());
    Part part(index.size, "");
    std::string digest;
    // Only the second range: chunk 3 whole, chunk 2 waits on the first.
    const std::vector<size_t> passed = assemble(part, index, plan, package, {1}, random, [] {}, &digest);
    EXPECT_EQ(std::vector<size_t>{3}, passed);
    for (size_t i : {0u, 1u, 2u}) {
        const chunk &c = index.chunks[i];
        EXPECT_FALSE(part.writer->accepted(c.offset, 1)) << "chunk " << i;
        EXPECT_EQ(part_writer::written::done, part.writer->write(package.data() + c.offset, c.length, c.offset));
    }
}

// Ten ranges, two to a request, two requests at a time: the requests come
// in waves from the file's front, each wave's ranges dealt out in turn.
TEST(RangeRequests, AreDealtInWavesFromTheFront)
{
    const std::string package = make_package(10000, 11);
    std::mutex mutex;
    std::vector<std::string> asked;
    TestServer server;
    server.http().Get("/p", [&](const test_http::Request &req, test_http::Response &res) {
        std::string ranges;
        for (const auto &[first, last] : req.ranges)
            ranges += (ranges.empty() ? "" : ",") + std::to_string(first / 1000);
        {
            std::lock_guard<std::mutex> lock(mutex);
            asked.push_back(ranges);
        }
        res.set_content(package, "application/octet-stream");
    });
    server.start();
    settings_scope restore;
    settings.range_fetching.transfers = 1;  // one at a time: the order they are asked in
    settings.range_fetching.ranges_per_request = 2;
    std::vector<byte_range> ranges;
    for (uint64_t i = 0; i < 10; ++i)
        ranges.push_back({i * 1000, 10});
    std::string got;
    const fetch_result r = fetch_ranges(
        server.url("/p").c_str(), ranges, package.size(),
        [&](size_t, uint64_t, const char *data, size_t size) {
            got.append(data, size);
            return true;
        },
        nullptr, nullptr);
    ASSERT_EQ(fetch_status::done, r.status) << r.reason;
    // One transfer makes waves of two ranges: each request is a wave.
    EXPECT_EQ((std::vector<std::string>{"0,1", "2,3", "4,5", "6,7", "8,9"}), asked);

    asked.clear();
    settings.range_fetching.transfers = 2;
    const fetch_result again = fetch_ranges(
        server.url("/p").c_str(), ranges, package.size(), [](size_t, uint64_t, const char *, size_t) { return true; },
        nullptr, nullptr);
    ASSERT_EQ(fetch_status::done, again.status) << again.reason;
    std::sort(asked.begin(), asked.end());
    // Waves of four ranges over two requests; the last wave's two in one.
    EXPECT_EQ((std::vector<std::string>{"0,2", "1,3", "4,6", "5,7", "8,9"}), asked);
}

}  // namespace
