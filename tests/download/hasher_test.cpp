/*
 * Feeds bytes to background_sha256 piecemeal and expects the digest sha256_hex gives for the whole
 * string. One test walks a table of sizes through add() and finish(); the other puts restart()
 * between two inputs.
 */
#include "bytes.h"
#include "download/hasher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

struct Chunking {
    const char *name;
    size_t total;
    size_t chunk;  // 0: sizes drawn at random up to 700 KiB
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Chunking's namespace.
void PrintTo(const Chunking &c, std::ostream *os)
{
    *os << c.name;
}

// Buffers hold 512 KiB: the cases straddle, fill and overflow them.
const Chunking kChunkings[] = {
    {"nothing", 0, 1},
    {"one_byte_at_a_time", 5000, 1},
    {"small_chunks", 3 << 20, 16 * 1024},
    {"exactly_one_buffer", 512 * 1024, 512 * 1024},
    {"one_buffer_and_a_byte", 512 * 1024 + 1, 512 * 1024 + 1},
    {"larger_than_all_buffers_at_once", 5 << 20, 5 << 20},
    {"random_sizes", 9 << 20, 0},
};

class Hasher : public testing::TestWithParam<Chunking> {};

TEST_P(Hasher, MatchesAOneShotDigest)
{
    const Chunking &c = GetParam();
    std::string data = make_package(c.total);
    std::mt19937 random(7);
    // With a total of 0 the loop is skipped, so finish() runs without any add().
    background_sha256 hasher;
    for (size_t at = 0; at < data.size();) {
        size_t n = c.chunk ? c.chunk : 1 + random() % (700 * 1024);
        // Trims the last piece so that add() never reads past the end of data.
        n = std::min(n, data.size() - at);
        ASSERT_TRUE(hasher.add(data.data() + at, n));
        at += n;
    }
    EXPECT_EQ(sha256_hex(data), hasher.finish());
}

// The names become part of the test names: keep them unique, with only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Chunkings, Hasher, testing::ValuesIn(kChunkings),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HasherRestart, ForgetsWhatCameBefore)
{
    std::string before = make_package(1 << 20, 1), after = make_package(700 * 1024, 2);
    background_sha256 hasher;
    ASSERT_TRUE(hasher.add(before.data(), before.size()));
    // The 1 MiB before it fills two 512 KiB buffers exactly, so these 1000 bytes start a third.
    ASSERT_TRUE(hasher.add(before.data(), 1000));  // a buffer still being filled
    ASSERT_TRUE(hasher.restart());
    ASSERT_TRUE(hasher.add(after.data(), after.size()));
    EXPECT_EQ(sha256_hex(after), hasher.finish());
}

}  // namespace
