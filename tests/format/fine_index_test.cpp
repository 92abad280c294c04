// The fine index: its table found beside the chunk index, its sections
// found from the table and read back as written, and every malformed table
// or section refused.
#include "bytes.h"
#include "chunks.h"
#include "common/fd_io.h"
#include "common/sha256.h"
#include "format/fine_index.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

namespace {

const fine_layout &layout = default_fine_layout;
// A fine index header names the chunk index it belongs to by this hash. read_fine_header compares
// it with the one it is given, so 64 equal digits will do as long as writer and reader get the
// same.
const std::string kIndexSha = std::string(64, 'a');

TEST(FineIndex, TheTableSaysWhereEachSectionLiesAndTheyReadBackWhole)
{
    const std::string bytes = make_package(3 << 20, 5);
    std::optional<chunk_index> top = index_of(bytes);
    ASSERT_TRUE(top);
    const std::string fine = fine_index_of(bytes, *top, kIndexSha);
    ASSERT_NE("", fine);
    const char *why = "";
    EXPECT_TRUE(read_fine_header(std::string_view(fine).substr(0, fine_header_size), layout, kIndexSha, &why));
    // The header and the table come in the one request made beside the
    // chunk index, before its length is known.
    const uint64_t sections = fine_sections_start(*top);
    EXPECT_LE(sections, fine_prefix_bound(format_chunk_index(*top).size()));
    auto offsets = read_fine_table(std::string_view(fine).substr(fine_header_size, sections - fine_header_size),
                                   *top, layout);
    ASSERT_TRUE(offsets);
    // The offsets count from the start of the whole fine index, header and table included, so the
    // last one is its length.
    ASSERT_EQ(top->chunks.size() + 1, offsets->size());
    EXPECT_EQ(fine.size(), offsets->back());

    size_t fine_chunks = 0;
    for (size_t i = 0; i < top->chunks.size(); ++i) {
        const chunk &c = top->chunks[i];
        // A section holds just lengths and hashes, so the reader needs the chunk's offset and
        // length from top: the first places the pieces in the package, the second shows whether
        // they add up.
        auto chunks = read_fine_section(std::string_view(fine).substr((*offsets)[i], (*offsets)[i + 1] - (*offsets)[i]),
                                        c.offset, c.length, layout);
        ASSERT_TRUE(chunks) << "section " << i;
        uint64_t at = c.offset;
        for (const fine_chunk &f : *chunks) {
            ASSERT_EQ(at, f.offset);
            EXPECT_EQ(fine_hash(std::string_view(bytes).substr(f.offset, f.length), layout), f.hash);
            at += f.length;
        }
        fine_chunks += chunks->size();
    }
    // A 64 KiB chunk cut into the largest pieces, 2048 bytes, would give 32, so 30 per chunk is a
    // low bar for a real cut.
    EXPECT_GT(fine_chunks, 30 * top->chunks.size()) << "the fine level is finer";
}

// The table's bound holds for the index with the shortest lines there can
// be: the most chunks for its length, each as short as the reader takes.
TEST(FineIndex, TheTableFitsItsBoundForTheDensestIndex)
{
    // With one-byte chunks the first line is "0 1 ", the hash and a line feed: 69 bytes of text
    // for two bytes of table. A chunk cannot be shorter, as a length of zero is refused.
    const chunk_params tiny{1, 2, 4};
    chunk_index top{tiny, 0, {}};
    for (int i = 0; i < 5000; ++i) {
        top.chunks.push_back({top.size, 1, std::string(64, 'a')});
        top.size += 1;
    }
    EXPECT_LE(fine_sections_start(top), fine_prefix_bound(format_chunk_index(top).size()));
}

TEST(FineIndex, APackageThatNoLongerMatchesItsIndexOrItsCountsGetsNone)
{
    const std::string bytes = make_package(1 << 20, 6);
    std::optional<chunk_index> top = index_of(bytes);
    ASSERT_TRUE(top);
    ScopedTempDir dir{"fine index"};
    write_file(dir.path() / "p", bytes);
    fd_owner fd(open((dir.path() / "p").c_str(), O_RDONLY | O_CLOEXEC));
    std::optional<std::vector<uint16_t>> counts = count_fine_chunks(fd.get(), *top, layout);
    ASSERT_TRUE(counts);
    EXPECT_EQ(fine_index_of(bytes, *top, kIndexSha).size(), fine_index_length(*counts, layout));

    std::vector<uint16_t> miscounted = *counts;
    ++miscounted.back();
    // The callback takes all it is given, so a false result comes from the check of the counts:
    // one too many in the last chunk here, then a count missing altogether.
    EXPECT_FALSE(write_fine_index(fd.get(), *top, miscounted, kIndexSha, layout, [](std::string_view) { return true; }));
    miscounted.pop_back();
    EXPECT_FALSE(write_fine_index(fd.get(), *top, miscounted, kIndexSha, layout, [](std::string_view) { return true; }));

    std::string changed = bytes;
    changed[1000] ^= 1;
    // fd stays open over this, so the change is seen only if write_file writes into the same file
    // rather than putting a new one in its place. The length is unchanged; one flipped bit inside
    // a chunk has to be enough.
    write_file(dir.path() / "p", changed);
    EXPECT_FALSE(write_fine_index(fd.get(), *top, *counts, kIndexSha, layout, [](std::string_view) { return true; }));
}

TEST(FineIndex, HeadersOfAnythingElseAreRefused)
{
    const std::string good = format_fine_header(layout, kIndexSha);
    std::string trailing = good;
    // Replacing the last byte keeps the size right, so the refusal must come from what follows the
    // lines.
    trailing.back() = 'x';
    fine_layout other = layout;
    other.hash_bytes = 12;
    const struct {
        const char *name;
        std::string header;
    } cases[] = {
        {"empty", ""},
        {"short", good.substr(0, 100)},
        {"long", good + '\0'},
        {"another_index", format_fine_header(layout, std::string(64, 'b'))},
        {"another_layout", format_fine_header(other, kIndexSha)},
        {"bytes_after_the_lines", trailing},
        {"not_a_fine_index", std::string(fine_header_size, 'u')},
    };
    const char *why = "";
    EXPECT_TRUE(read_fine_header(good, layout, kIndexSha, &why));
    for (const auto &c : cases) {
        why = "";
        EXPECT_FALSE(read_fine_header(c.header, layout, kIndexSha, &why)) << c.name;
        EXPECT_STRNE("", why) << c.name;
    }
}

// An entry of a section: its length in two bytes, then its hash.
std::string entry(uint32_t length, char fill = 'h')
{
    // Low byte first: 1500 is 0x05dc and gives dc 05. The remaining bytes stay at fill and pass
    // for the hash, since the section reader gets no package bytes to check it against.
    std::string e(fine_entry_size(layout), fill);
    e[0] = static_cast<char>(length & 0xff);
    e[1] = static_cast<char>(length >> 8);
    return e;
}

// A table of two-byte counts.
std::string table(std::initializer_list<unsigned> counts)
{
    // Low byte first as well: 1024 gives 00 04.
    std::string t;
    for (unsigned n : counts) {
        t += static_cast<char>(n & 0xff);
        t += static_cast<char>(n >> 8);
    }
    return t;
}

TEST(FineIndex, MalformedTablesAreRefused)
{
    // Three chunks: 16 KiB (at most 256 fine chunks), 64 KiB and 100 bytes.
    const chunk_index top{default_chunk_params, 82020,
                          {{0, 16384, ""}, {16384, 65536, ""}, {81920, 100, ""}}};
    // With pieces of at least 64 bytes, 16384 / 64 is 256 and 65536 / 64 is 1024; 100 bytes can
    // hold 2, as the last piece may be shorter, but not 3.
    const struct {
        const char *name;
        std::string table;
        bool read;
    } cases[] = {
        {"whole", table({30, 120, 1}), true},
        {"each_at_its_most", table({256, 1024, 2}), true},
        {"a_byte_short", table({30, 120, 1}).substr(1), false},
        {"a_count_over", table({30, 120, 1, 4}), false},
        {"a_chunk_without_fine_chunks", table({30, 0, 1}), false},
        {"more_than_the_chunk_can_hold", table({30, 120, 3}), false},
        {"empty", "", false},
    };
    for (const auto &c : cases) {
        auto offsets = read_fine_table(c.table, top, layout);
        EXPECT_EQ(c.read, offsets.has_value()) << c.name;
    }
    auto offsets = read_fine_table(table({30, 120, 1}), top, layout);
    ASSERT_TRUE(offsets);
    // Three counts of two bytes make the 6. The sections then follow one another: 30 entries, 120
    // more to 150, and one more to 151, where the fine index ends.
    const uint64_t e = fine_entry_size(layout), start = fine_header_size + 6;
    EXPECT_EQ((std::vector<uint64_t>{start, start + 30 * e, start + 150 * e, start + 151 * e}), *offsets);
}

TEST(FineIndex, MalformedSectionsAreRefused)
{
    const uint64_t top = 3000;
    const std::string whole = entry(1500) + entry(1000) + entry(500);
    // Where the sum is not what is tested, it stays right, so that another rule must refuse the
    // section: 2049 + 951 and 1500 + 0 + 1500 both make 3000, but 2049 is past the largest piece
    // and 0 is no length.
    const struct {
        const char *name;
        std::string section;
        bool read;
    } cases[] = {
        {"whole", whole, true},
        {"many_small", entry(500) + entry(500) + entry(500) + entry(500) + entry(500) + entry(500), true},
        {"empty", "", false},
        {"a_byte_short", whole.substr(1), false},
        {"a_byte_over", whole + "x", false},
        {"lengths_short_of_the_chunk", entry(1500) + entry(1000), false},
        {"lengths_past_the_chunk", entry(1500) + entry(1600), false},
        {"longer_than_the_largest", entry(2049) + entry(951), false},
        {"a_length_of_zero", entry(1500) + entry(0) + entry(1500), false},
    };
    for (const auto &c : cases) {
        auto chunks = read_fine_section(c.section, 100000, top, layout);
        EXPECT_EQ(c.read, chunks.has_value()) << c.name;
        if (chunks) {
            EXPECT_EQ(100000u, chunks->front().offset) << c.name;
        }
    }
}

}  // namespace
