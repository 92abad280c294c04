// Content-defined chunks: an edit changes only the chunks around it.
#include "bytes.h"
#include "chunks.h"
#include "common/sha256.h"
#include "format/chunk_index.h"
#include "format/chunker.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<chunk> chunks_of(const std::string &bytes)
{
    std::optional<chunk_index> index = index_of(bytes);
    EXPECT_TRUE(index);
    return index ? index->chunks : std::vector<chunk>{};
}

struct EditCase {
    const char *name;
    std::string (*edit)(const std::string &original);
    uint64_t most_to_fetch;  // in max_size units
};

void PrintTo(const EditCase &c, std::ostream *os) { *os << c.name; }

const size_t kSize = 8 << 20;
const size_t kMiddle = kSize / 2 + 12345;

const EditCase kEdits[] = {
    {"unchanged", [](const std::string &o) { return o; }, 0},
    {"one_byte_changed", [](const std::string &o) {
         std::string e = o;
         e[kMiddle] ^= 0x55;
         return e;
     }, 2},
    {"bytes_inserted", [](const std::string &o) {
         return o.substr(0, kMiddle) + make_package(1000, 7) + o.substr(kMiddle);
     }, 2},
    {"bytes_deleted", [](const std::string &o) { return o.substr(0, kMiddle) + o.substr(kMiddle + 1000); }, 2},
    {"prefix_inserted", [](const std::string &o) { return std::string(10, 'x') + o; }, 2},
    {"appended", [](const std::string &o) { return o + make_package(1 << 20, 9); }, 6},
    {"truncated", [](const std::string &o) { return o.substr(0, kSize - 300000); }, 1},
    {"two_distant_edits", [](const std::string &o) {
         std::string e = o;
         e[1000000] ^= 1;
         e[7000000] ^= 1;
         return e;
     }, 4},
};

class Edits : public testing::TestWithParam<EditCase> {};

TEST_P(Edits, MoveOnlyTheChunksAroundThem)
{
    static const std::string original = make_package(kSize, 3);
    static const std::vector<chunk> before = chunks_of(original);
    const std::string edited = GetParam().edit(original);
    std::vector<chunk> after = chunks_of(edited);
    EXPECT_LE(missing_bytes(before, after), GetParam().most_to_fetch * default_chunk_params.max_size);
    // Whatever the edit, the chunks tile the file within the size bounds.
    uint64_t offset = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(offset, after[i].offset);
        EXPECT_LE(after[i].length, default_chunk_params.max_size);
        if (i + 1 < after.size()) {
            EXPECT_GE(after[i].length, default_chunk_params.min_size);
        }
        EXPECT_EQ(sha256_hex(edited.substr(after[i].offset, after[i].length)), after[i].sha256);
        offset += after[i].length;
    }
    EXPECT_EQ(edited.size(), offset);
}

INSTANTIATE_TEST_SUITE_P(Chunker, Edits, testing::ValuesIn(kEdits),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Chunker, SmallAndEmptyFiles)
{
    EXPECT_TRUE(chunks_of("").empty());
    std::vector<chunk> tiny = chunks_of("x");
    ASSERT_EQ(1u, tiny.size());
    EXPECT_EQ(1u, tiny[0].length);
    std::vector<chunk> below_min = chunks_of(make_package(default_chunk_params.min_size));
    ASSERT_EQ(1u, below_min.size());
}

// A run of one byte value has no content to cut at: chunks of max_size.
TEST(Chunker, UniformBytesAreCutAtTheMaximum)
{
    std::vector<chunk> chunks = chunks_of(std::string(1 << 20, '\0'));
    ASSERT_EQ(4u, chunks.size());
    for (const chunk &c : chunks)
        EXPECT_EQ(default_chunk_params.max_size, c.length);
}

// 1 MiB that any machine makes alike: xorshift64 from a fixed seed.
std::string pinned_input(size_t size)
{
    std::string bytes(size, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (char &b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<char>(x >> 56);
    }
    return bytes;
}

std::vector<uint64_t> cut_lengths(const std::string &bytes, const chunk_params &params)
{
    std::vector<uint64_t> lengths;
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    for (size_t at = 0; at < bytes.size();) {
        size_t length = next_chunk_length(data + at, bytes.size() - at, params);
        lengths.push_back(length);
        at += length;
    }
    return lengths;
}

// Published indexes hold these cuts, and every updater installed must make
// the same ones in its base. When this fails, the gear table, the masks or
// the size rules changed: give the chunker a new name (chunker_name) rather
// than new numbers here.
TEST(Chunker, CutsAFixedInputWhereGearV1Does)
{
    ASSERT_EQ("gear-v1", chunker_name);
    const std::vector<uint64_t> pinned = {58626, 67812, 90474, 76262, 103034, 66850, 75410, 67580,
                                          79761, 59225, 89844, 61621, 48153, 73531, 30393};
    EXPECT_EQ(pinned, cut_lengths(pinned_input(1 << 20), default_chunk_params));
    // Small sizes cut often, through both masks: a digest of the lengths.
    const std::vector<uint64_t> many = cut_lengths(pinned_input(1 << 20), {64, 256, 1024});
    std::string listed;
    for (uint64_t length : many)
        listed += std::to_string(length) + "\n";
    EXPECT_EQ(3586u, many.size());
    EXPECT_EQ("6478d1f908ecc689e256c7455ace2eeadc65a08f99b63281f99df4b67aae0d6e", sha256_hex(listed));
}

}  // namespace
