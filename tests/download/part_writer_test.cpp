/*
 * Checks that bytes of a partly assembled file, once accepted, can no longer be overwritten, and
 * that the whole file's hash relies on acceptance. The fixture makes a real 100-byte file, and
 * each test puts its own part_writer on that descriptor. Regions are accepted first, then writes,
 * copies or hash pieces are tried against them. The tests read the file back through the
 * descriptor, so they judge what is stored as well as what the calls return.
 */
#include "delta/assembly_hash.h"
#include "download/part_writer.h"
#include "temp_dir.h"

#include "common/fd_io.h"
#include "common/sha256.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr uint64_t kSize = 100;

// A part of kSize zero bytes in a fresh directory.
class PartWriterTest : public testing::Test {
protected:
    void SetUp() override
    {
        fd_.reset(open((dir_ / "part").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        ASSERT_TRUE(fd_.is_open());
        // Extends the new, empty file to its full size with zeros, so that bytes() can read any
        // range before a test has written there.
        ASSERT_EQ(0, ftruncate(fd_.get(), kSize));
    }
    std::string bytes(uint64_t at, uint64_t length)
    {
        std::string b(length, '\0');
        EXPECT_TRUE(pread_all(fd_.get(), b.data(), b.size(), at));
        return b;
    }

    // Declared before fd_ so that it is destroyed after it: the descriptor is closed before the
    // directory goes.
    ScopedTempDir dir_;
    fd_owner fd_;
};

// The attempt is at and length; expect is the answer wanted from both write and copy.
struct Write {
    const char *name;
    std::vector<std::pair<uint64_t, uint64_t>> accepted;  // at, length
    uint64_t at, length;
    part_writer::written expect;
};

void PrintTo(const Write &w, std::ostream *os)
{
    *os << w.name;
}

// A region {10, 10} covers bytes 10 to 19. A write of 6 at 5 ends on byte 10 and is refused, while
// one of 5 at 20 only touches the region and is done.
const Write kWrites[] = {
    {"nothing_accepted", {}, 0, kSize, part_writer::written::done},
    {"beside_an_accepted_region", {{10, 10}}, 0, 10, part_writer::written::done},
    {"just_after_one", {{10, 10}}, 20, 5, part_writer::written::done},
    {"its_first_byte", {{10, 10}}, 5, 6, part_writer::written::refused},
    {"its_last_byte", {{10, 10}}, 19, 5, part_writer::written::refused},
    {"inside_one", {{10, 10}}, 12, 2, part_writer::written::refused},
    {"over_one_whole", {{10, 10}}, 0, 50, part_writer::written::refused},
    {"between_two", {{10, 10}, {30, 10}}, 20, 10, part_writer::written::done},
    {"into_the_second_of_two", {{10, 10}, {30, 10}}, 20, 11, part_writer::written::refused},
    {"past_the_end", {}, 90, 11, part_writer::written::refused},
    {"wholly_past_the_end", {}, kSize, 1, part_writer::written::refused},
};

class PartWriterWrites : public PartWriterTest, public testing::WithParamInterface<Write> {};

// A refused write leaves every byte as it was, the accepted ones above all.
TEST_P(PartWriterWrites, NeverReachAnAcceptedByte)
{
    const Write &w = GetParam();
    part_writer part(fd_.get(), kSize);
    for (auto [at, length] : w.accepted)
        ASSERT_TRUE(part.accept(at, length));
    const std::string before = bytes(0, kSize);
    // Differs from the file's zeros, so a refused write that stored even one byte shows in the
    // comparison below.
    const std::string data(w.length, 'x');
    EXPECT_EQ(w.expect, part.write(data.data(), data.size(), w.at));
    EXPECT_EQ(w.expect, part.copy(fd_.get(), 0, w.at, w.length));
    if (w.expect == part_writer::written::refused) {
        EXPECT_EQ(before, bytes(0, kSize));
    }
    for (auto [at, length] : w.accepted)
        EXPECT_EQ(before.substr(at, length), bytes(at, length));
}

INSTANTIATE_TEST_SUITE_P(Cases, PartWriterWrites, testing::ValuesIn(kWrites),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PartWriterTest, AcceptsARegionOnce)
{
    part_writer part(fd_.get(), kSize);
    ASSERT_TRUE(part.accept(10, 10));
    EXPECT_FALSE(part.accept(10, 10));
    // Bytes 15 to 24 overlap the accepted 10 to 19 in part, which is enough to refuse them all.
    EXPECT_FALSE(part.accept(15, 10));
    // Would end at 105, past the size of 100.
    EXPECT_FALSE(part.accept(95, 10));
    EXPECT_FALSE(part.accept(0, 0));
    // Touching regions become one.
    ASSERT_TRUE(part.accept(20, 10));
    ASSERT_TRUE(part.accept(0, 10));
    EXPECT_TRUE(part.accepted(0, 30));
    EXPECT_FALSE(part.accepted(0, 31));
}

TEST_F(PartWriterTest, ARejectedRegionMayBeWrittenAgainAndOnlyIt)
{
    part_writer part(fd_.get(), kSize);
    ASSERT_TRUE(part.accept(0, 30));
    // Splits the accepted 0 to 29 in two, leaving 0 to 9 and 20 to 29.
    part.reject(10, 10);
    EXPECT_TRUE(part.accepted(0, 10));
    EXPECT_FALSE(part.accepted(10, 1));
    EXPECT_TRUE(part.accepted(20, 10));
    EXPECT_EQ(part_writer::written::done, part.write("abcdefghij", 10, 10));
    // One byte more than the gap holds: it would reach accepted byte 20.
    EXPECT_EQ(part_writer::written::refused, part.write("abcdefghijk", 11, 10));
    EXPECT_EQ(part_writer::written::refused, part.write("z", 1, 9));
    // Giving back what is not one accepted region gives back nothing.
    part.reject(25, 10);
    // The region 25 to 34 runs past the accepted end at 30, so even its accepted half stays.
    EXPECT_TRUE(part.accepted(20, 10));
}

// The whole file's hash fails rather than hash bytes that could still change.
TEST_F(PartWriterTest, TheWholeHashReadsOnlyAcceptedPieces)
{
    const std::string data(kSize, 'a');
    // Written straight to the descriptor, so the right bytes are already stored and only
    // acceptance is missing below.
    ASSERT_TRUE(pwrite_all(fd_.get(), data.data(), data.size(), 0));
    part_writer part(fd_.get(), kSize);
    {
        assembly_sha256 hash(part, {50, 50});
        ASSERT_TRUE(part.accept(0, 50));
        hash.written(0);
        hash.written(1);  // not accepted
        std::string hex;
        assembly_sha256::state state;
        // The state stays at hashing until there is an outcome, so this waits in steps of 100 ms.
        while ((state = hash.wait_for(std::chrono::milliseconds(100), &hex)) == assembly_sha256::state::hashing) {
        }
        EXPECT_EQ(assembly_sha256::state::failed, state);
    }
    ASSERT_TRUE(part.accept(50, 50));
    assembly_sha256 hash(part, {50, 50});
    // Pieces are reported last first; the digest must still be that of the file from its start.
    hash.written(1);
    hash.written(0);
    std::string hex;
    assembly_sha256::state state;
    while ((state = hash.wait_for(std::chrono::milliseconds(100), &hex)) == assembly_sha256::state::hashing) {
    }
    ASSERT_EQ(assembly_sha256::state::done, state);
    EXPECT_EQ(sha256_hex(data), hex);
}

}  // namespace
