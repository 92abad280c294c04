// The chunk index file: read back as written, and anything but its exact
// format refused.
#include "bytes.h"
#include "chunks.h"
#include "format/chunk_index.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(ChunkIndex, ReadsBackWhatItWrites)
{
    const std::string package = make_package(3 << 20, 5);
    std::optional<chunk_index> index = index_of(package);
    ASSERT_TRUE(index);
    EXPECT_EQ(package.size(), index->size);
    const std::string text = format_chunk_index(*index);
    // A result of 0 means the text starts with these lines. The pinned part ends after the first
    // chunk's offset, so the header is fixed byte for byte (3 << 20 is 3145728) while the cuts and
    // hashes stay free.
    EXPECT_EQ(0u, text.find("upgrade chunk index v1\nchunker gear-v1 16384 65536 262144\nsize 3145728\n0 "));
    const char *why = "";
    std::optional<chunk_index> back = read_chunk_index(text, &why);
    ASSERT_TRUE(back);
    // Comparing the two texts covers all the format carries, offsets, lengths and hashes included,
    // without a loop over the chunks.
    EXPECT_EQ(text, format_chunk_index(*back));
    // Small beside the package: one short line per chunk.
    EXPECT_LT(text.size(), package.size() / 200);
}

TEST(ChunkIndex, RefusesAnythingButTheExactFormat)
{
    const std::string hash(64, 'a');
    // Sizes this small let the cases lay out whole packages by hand: 12 + 8 fills a package of 20.
    // The reader gets no package bytes to check against, so one hash of the right shape serves for
    // all the chunks.
    const std::string head = "upgrade chunk index v1\nchunker gear-v1 4 8 16\n";
    // A bad row should break one rule and keep its other numbers consistent, or it may be refused
    // for another reason. In gap, byte 12 is left uncovered although 13 + 7 still ends at 20; in
    // overlap, 11 + 9 ends there too; in chunk_over_max, 17 + 3 fills the 20 but 17 is past the
    // maximum of 16.
    struct {
        const char *name;
        std::string text;
        bool valid;
    } cases[] = {
        {"two_chunks", head + "size 20\n0 12 " + hash + "\n12 8 " + hash + "\n", true},
        {"empty_package", head + "size 0\n", true},
        {"other_magic", "upgrade chunk index v2\nchunker gear-v1 4 8 16\nsize 0\n", false},
        {"no_chunker_line", "upgrade chunk index v1\nsize 0\n", false},
        {"chunker_without_sizes", "upgrade chunk index v1\nchunker gear-v1\nsize 0\n", false},
        {"chunker_without_a_name", "upgrade chunk index v1\nchunker  4 8 16\nsize 0\n", false},
        {"chunker_name_then_two_spaces", "upgrade chunk index v1\nchunker gear-v1  4 8 16\nsize 0\n", false},
        {"no_final_line_feed", head + "size 20\n0 12 " + hash + "\n12 8 " + hash, false},
        {"gap", head + "size 20\n0 12 " + hash + "\n13 7 " + hash + "\n", false},
        {"overlap", head + "size 20\n0 12 " + hash + "\n11 9 " + hash + "\n", false},
        {"short_of_the_size", head + "size 21\n0 12 " + hash + "\n12 8 " + hash + "\n", false},
        {"past_the_size", head + "size 19\n0 12 " + hash + "\n12 8 " + hash + "\n", false},
        {"chunk_over_max", head + "size 20\n0 17 " + hash + "\n17 3 " + hash + "\n", false},
        {"chunk_of_zero", head + "size 12\n0 0 " + hash + "\n0 12 " + hash + "\n", false},
        {"upper_case_hash", head + "size 12\n0 12 " + std::string(64, 'A') + "\n", false},
        {"short_hash", head + "size 12\n0 12 " + hash.substr(1) + "\n", false},
        {"negative", head + "size 12\n0 -12 " + hash + "\n", false},
        {"sizes_out_of_order", "upgrade chunk index v1\nchunker gear-v1 8 4 16\nsize 0\n", false},
        {"average_not_a_power_of_two", "upgrade chunk index v1\nchunker gear-v1 4 12 16\nsize 0\n", false},
        {"huge_chunks", "upgrade chunk index v1\nchunker gear-v1 4 8 1073741824\nsize 0\n", false},
        // As written before the chunker had a name: the same checks.
        {"unnamed_chunker", "upgrade chunk index v1\nchunking 4 8 16\nsize 20\n0 12 " + hash + "\n12 8 " +
                                hash + "\n", true},
        {"unnamed_sizes_out_of_order", "upgrade chunk index v1\nchunking 8 4 16\nsize 0\n", false},
        {"extra_space", head + "size 12\n0  12 " + hash + "\n", false},
        {"carriage_return", head + "size 12\n0 12 " + hash + "\r\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const char *why = "";
        std::optional<chunk_index> index = read_chunk_index(c.text, &why);
        EXPECT_EQ(c.valid, index.has_value());
        // This holds the other way round too: reading a valid text must leave why empty.
        EXPECT_EQ(c.valid, std::string(why).empty()) << "a refusal names its fault: " << why;
        EXPECT_NE(unknown_chunker, why) << "these name our chunker, or none";
    }
}

// Its cuts cannot be made here, whatever its sizes: no chunk of a base cut
// otherwise would match.
TEST(ChunkIndex, RefusesAnotherChunkerAsUnknown)
{
    // The name has to match whole and in the same case: gear and gear-v1.1 are as foreign as
    // fastcdc. The last line also has its sizes out of order, 8 4 1, and must still be reported as
    // an unknown chunker, so the name has to be judged before the sizes.
    for (const char *line : {"chunker gear-v2 4 8 16", "chunker fastcdc 4 8 16", "chunker GEAR-V1 4 8 16",
                             "chunker gear-v1.1 4 8 16", "chunker gear 4 8 16", "chunker gear-v2 8 4 1"}) {
        SCOPED_TRACE(line);
        const std::string text = "upgrade chunk index v1\n" + std::string(line) + "\nsize 0\n";
        const char *why = "";
        EXPECT_FALSE(read_chunk_index(text, &why));
        EXPECT_EQ(unknown_chunker, why);
    }
}

// Indexes already published, and bases saved by earlier updaters, name no
// chunker: they were cut by the only one there was, and read as such.
TEST(ChunkIndex, ReadsAnIndexWithoutAChunkerNameAsGearV1)
{
    const std::string package = make_package(1 << 20, 8);
    std::optional<chunk_index> index = index_of(package);
    ASSERT_TRUE(index);
    const std::string text = format_chunk_index(*index);
    // The line feeds at both ends make this match the whole line. If the format changes and it is
    // no longer found, find gives npos and replace throws, which fails the test instead of reading
    // the named text again.
    const std::string named = "\nchunker gear-v1 16384 65536 262144\n";
    std::string unnamed = text;
    unnamed.replace(unnamed.find(named), named.size(), "\nchunking 16384 65536 262144\n");
    const char *why = "";
    std::optional<chunk_index> back = read_chunk_index(unnamed, &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(text, format_chunk_index(*back)) << "written again, it names its chunker";
}

}  // namespace
