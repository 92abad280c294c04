// The compact index: the chunk index and the fine table read back as they
// were written, its sections read back whole, every malformed field
// refused, and a short hash matched only by the hash it is the start of.
#include "bytes.h"
#include "chunks.h"
#include "common/sha256.h"
#include "format/compact_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The fine counts of bytes, chunk by chunk of top, as the publisher counts them.
std::vector<uint16_t> counts_of(const std::string &bytes, const chunk_index &top)
{
    // Each chunk of top is cut on its own, so no fine chunk crosses from one into the next. The
    // callback ignores the piece and just counts it. Sixteen bits are enough: 256 KiB in pieces of
    // at least 64 bytes makes about 4096 at most.
    std::vector<uint16_t> counts;
    for (const chunk &c : top.chunks) {
        uint16_t n = 0;
        cut_fine_chunks(std::string_view(bytes).substr(c.offset, c.length), default_fine_layout,
                        [&](size_t, size_t) { ++n; });
        counts.push_back(n);
    }
    return counts;
}

// An index of chosen lengths, each chunk's hash that of its number.
chunk_index index_of_lengths(const std::vector<uint64_t> &lengths)
{
    chunk_index index{default_chunk_params, 0, {}};
    for (uint64_t length : lengths) {
        // index.size is still the sum of the lengths before this one, which is the chunk's offset,
        // so it must grow after the push. Lengths 262144 and 16384 give offsets 0 and 262144 and a
        // size of 278528. Hashing the number keeps the hashes distinct with no package bytes
        // behind them.
        index.chunks.push_back({index.size, length, sha256_hex(std::to_string(index.chunks.size()))});
        index.size += length;
    }
    return index;
}

// Compares what was written with what was read. The ASSERT on the chunk count guards the indexing
// in the loop, but it leaves just this helper: the calling test goes on, marked as failed.
void expect_same(const chunk_index &want, const std::vector<uint16_t> &counts, const compact_index &got,
                 size_t hash_bytes)
{
    EXPECT_EQ(want.params.min_size, got.index.params.min_size);
    EXPECT_EQ(want.params.avg_size, got.index.params.avg_size);
    EXPECT_EQ(want.params.max_size, got.index.params.max_size);
    EXPECT_EQ(want.size, got.index.size);
    EXPECT_EQ(counts, got.fine_counts);
    ASSERT_EQ(want.chunks.size(), got.index.chunks.size());
    for (size_t i = 0; i < want.chunks.size(); ++i) {
        EXPECT_EQ(want.chunks[i].offset, got.index.chunks[i].offset) << i;
        EXPECT_EQ(want.chunks[i].length, got.index.chunks[i].length) << i;
        // The compact form keeps the first hash_bytes bytes of a hash, two hex digits each: 10
        // bytes read back as the first 20 digits of the 64.
        EXPECT_EQ(want.chunks[i].sha256.substr(0, 2 * hash_bytes), got.index.chunks[i].sha256) << i;
    }
}

TEST(CompactIndex, APackagesIndexAndFineTableReadBackAsWritten)
{
    const std::string bytes = make_package((3 << 20) + 777, 11);
    std::optional<chunk_index> top = index_of(bytes);
    ASSERT_TRUE(top);
    const std::vector<uint16_t> counts = counts_of(bytes, *top);
    for (size_t hash : {shortest_compact_hash, compact_hash_bytes, longest_compact_hash}) {
        const std::string compact = format_compact_index(*top, counts, hash);
        const char *why = "";
        std::optional<compact_index> back = read_compact_index(compact, &why);
        ASSERT_TRUE(back) << why;
        expect_same(*top, counts, *back, hash);
        // Far below the text index and the fine table it stands for.
        if (hash == compact_hash_bytes) {
            EXPECT_LT(compact.size() * 4, format_chunk_index(*top).size());
        }
    }
}

// The last chunk may be shorter than the minimum, or the only one; a
// package without a fine level says so.
TEST(CompactIndex, EdgeLengthsAndNoFineLevelReadBack)
{
    const chunk_params &p = default_chunk_params;
    const std::vector<std::vector<uint64_t>> cases = {
        {1}, {p.max_size}, {p.min_size, p.max_size, 5}, {p.max_size, p.min_size}, {p.min_size + 1, 70000, 1}};
    for (const std::vector<uint64_t> &lengths : cases) {
        const chunk_index index = index_of_lengths(lengths);
        // The most pieces each length allows is the extreme the reader must still accept; one more
        // is refused as a bad fine count.
        std::vector<uint16_t> counts;
        for (uint64_t length : lengths)
            counts.push_back(static_cast<uint16_t>(most_fine_chunks(length, compact_fine_layout)));
        // An empty vector means no fine level, and has to read back empty as well.
        for (const std::vector<uint16_t> &fine : {counts, std::vector<uint16_t>{}}) {
            const char *why = "";
            std::optional<compact_index> back = read_compact_index(format_compact_index(index, fine), &why);
            ASSERT_TRUE(back) << why << " for " << lengths.size() << " chunks";
            expect_same(index, fine, *back, compact_hash_bytes);
        }
    }
    const char *why = "";
    std::optional<compact_index> empty = read_compact_index(format_compact_index(index_of_lengths({}), {}), &why);
    ASSERT_TRUE(empty) << why;
    EXPECT_TRUE(empty->index.chunks.empty());
}

// Changes the first occurrence alone. A pattern that is not there is recorded as a failure and the
// text comes back unchanged, so a case that loses its target after a format change shows up under
// that pattern.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    const size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

struct malformed_case {
    const char *name;
    std::string (*make)(const std::string &good);
};

// Many of these patterns quote the header of good_index, so the two must change together. Its
// lengths add up to 393216, and 378528 is that less the last 14688, which leaves no bytes for the
// fourth chunk. Keep "another chunker" second: the test that uses this table also picks it by
// position.
const malformed_case kMalformed[] = {
    {"another magic", [](const std::string &g) { return replaced(g, "index v1", "index v2"); }},
    {"another chunker", [](const std::string &g) { return replaced(g, "chunker gear-v1 ", "chunker gear-v2 "); }},
    {"sizes out of order", [](const std::string &g) { return replaced(g, "16384 65536", "65536 16384"); }},
    {"an average that is no power of two", [](const std::string &g) { return replaced(g, "65536 262144", "65537 262144"); }},
    {"a size line missing", [](const std::string &g) { return replaced(g, "size ", "sizes "); }},
    {"a size the first chunks fill", [](const std::string &g) { return replaced(g, "size 393216", "size 378528"); }},
    {"more chunks than written", [](const std::string &g) { return replaced(g, "chunks 4 ", "chunks 5 "); }},
    {"fewer chunks than written", [](const std::string &g) { return replaced(g, "chunks 4 ", "chunks 3 "); }},
    {"a hash too short", [](const std::string &g) { return replaced(g, " hash 10 ", " hash 7 "); }},
    {"a hash too long", [](const std::string &g) { return replaced(g, " hash 10 ", " hash 33 "); }},
    {"a code past the largest", [](const std::string &g) { return replaced(g, " rice ", " rice 9"); }},
    {"another fine layout", [](const std::string &g) { return replaced(g, "64 512 2048 hash 28", "64 512 2048 hash 32"); }},
    {"another fine chunking", [](const std::string &g) { return replaced(g, "fine gear-v1 64", "fine gear-v1 32"); }},
    {"a fine line missing", [](const std::string &g) { return replaced(g, "fine gear-v1", "fin gear-v1"); }},
    {"no empty line", [](const std::string &g) { return replaced(g, "\n\n", "\n"); }},
    {"a byte too few", [](const std::string &g) { return g.substr(0, g.size() - 1); }},
    {"a byte too many", [](const std::string &g) { return g + '\0'; }},
    {"the header alone", [](const std::string &g) { return g.substr(0, g.find("\n\n") + 2); }},
    {"a length past the largest", [](const std::string &g) {
         // All ones in the first byte make a quotient past what the sizes allow.
         std::string b = g;
         // The coded part starts after the two line feeds that end the header, hence + 2.
         b[g.find("\n\n") + 2] = static_cast<char>(0xff);
         b[g.find("\n\n") + 3] = static_cast<char>(0xff);
         return b;
     }},
};

// Four chunks: 256 KiB, 16 KiB, 100,000 bytes and a short last one.
std::string good_index()
{
    // The first two are the largest and the smallest a chunk may be; the last may fall below the
    // minimum because it ends the package.
    const chunk_index index = index_of_lengths({262144, 16384, 100000, 14688});
    std::vector<uint16_t> counts = {300, 20, 150, 10};
    return format_compact_index(index, counts);
}

TEST(CompactIndex, EveryMalformedFieldIsRefused)
{
    const std::string good = good_index();
    const char *why = "";
    // Unless the unspoiled text is accepted, the refusals that follow prove nothing.
    ASSERT_TRUE(read_compact_index(good, &why)) << why;
    for (const malformed_case &c : kMalformed) {
        // Cleared each time, or the reason left by the previous case would satisfy the check after
        // this read.
        why = "";
        EXPECT_FALSE(read_compact_index(c.make(good), &why)) << c.name;
        EXPECT_NE(std::string(""), why) << c.name;
    }
    why = "";
    EXPECT_FALSE(read_compact_index(kMalformed[1].make(good), &why));
    EXPECT_EQ(unknown_chunker, why) << "another chunker is named as such";
}

// One chunk codes its fine count alone in a few bits of one byte: the
// rest of it must be zero.
TEST(CompactIndex, PaddingBitsSetAreRefused)
{
    std::string compact = format_compact_index(index_of_lengths({5000}), {70});
    const char *why = "";
    ASSERT_TRUE(read_compact_index(compact, &why)) << why;
    // The first byte after the header holds the code for 70, which leaves its top bit unused.
    // Setting that bit alone keeps the header and the length as they were, so the refusal comes
    // from the padding.
    compact[compact.find("\n\n") + 2] |= static_cast<char>(0x80);
    EXPECT_FALSE(read_compact_index(compact, &why));
    EXPECT_STREQ("bytes left over", why);
}

// A fine count of 0, or past what its chunk's length can hold, is refused.
TEST(CompactIndex, FineCountsOutOfBoundsAreRefused)
{
    const chunk_index index = index_of_lengths({20000, 20000});
    for (uint16_t bad : {uint16_t{0}, static_cast<uint16_t>(most_fine_chunks(20000, compact_fine_layout) + 1)}) {
        const char *why = "";
        // format_compact_index writes the impossible count as it stands; the check is the
        // reader's. Trying it first and then last shows that both chunks are checked.
        EXPECT_FALSE(read_compact_index(format_compact_index(index, {bad, 30}), &why)) << bad;
        EXPECT_STREQ("bad fine count", why);
        EXPECT_FALSE(read_compact_index(format_compact_index(index, {30, bad}), &why)) << bad;
    }
}

TEST(CompactIndex, SectionsReadBackAndLieWhereTheCountsSay)
{
    const std::string bytes = make_package(1 << 20, 3);
    std::optional<chunk_index> top = index_of(bytes);
    ASSERT_TRUE(top);
    const std::vector<uint16_t> counts = counts_of(bytes, *top);
    const std::vector<uint64_t> offsets = compact_section_offsets(counts);
    // One entry more than there are chunks: section i runs from offsets[i] to offsets[i + 1], and
    // the last entry is the end of them all. The offsets come from the counts alone and start at
    // 0, so they are relative to the first section.
    ASSERT_EQ(counts.size() + 1, offsets.size());
    std::string all;
    for (size_t i = 0; i < top->chunks.size(); ++i) {
        const chunk &c = top->chunks[i];
        const std::string section = format_compact_section(std::string_view(bytes).substr(c.offset, c.length));
        ASSERT_EQ(offsets[i], all.size());
        all += section;
        auto pieces = read_compact_section(section, c.offset, c.length);
        ASSERT_TRUE(pieces) << i;
        // The counts were made with default_fine_layout and the section by format_compact_section,
        // so this holds only while both cut alike.
        ASSERT_EQ(counts[i], pieces->size());
        uint64_t at = c.offset;
        for (const fine_chunk &f : *pieces) {
            ASSERT_EQ(at, f.offset);
            EXPECT_EQ(fine_hash(std::string_view(bytes).substr(f.offset, f.length), compact_fine_layout), f.hash);
            at += f.length;
        }
    }
    EXPECT_EQ(offsets.back(), all.size());
}

TEST(CompactIndex, MalformedSectionsAreRefused)
{
    const std::string bytes = make_package(70000, 4);
    const std::string section = format_compact_section(bytes);
    ASSERT_TRUE(read_compact_section(section, 0, bytes.size()));
    std::string padded = section;
    padded.back() = static_cast<char>(0xff);
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"a byte short", section.substr(0, section.size() - 1)},
        {"a byte more", section + '\0'},
        {"padding set", padded},
        {"empty", ""},
    };
    for (const auto &[name, bad] : cases)
        EXPECT_FALSE(read_compact_section(bad, 0, bytes.size())) << name;
    // The section is whole here, and the chunk length given with it is off by one. The pieces add
    // up to 70000 bytes, so 70001 and 69999 both have to be refused.
    EXPECT_FALSE(read_compact_section(section, 0, bytes.size() + 1)) << "pieces that do not reach the end";
    EXPECT_FALSE(read_compact_section(section, 0, bytes.size() - 1)) << "pieces past the end";
}

TEST(CompactIndex, AShortHashMatchesOnlyTheHashItBegins)
{
    const std::string full = sha256_hex(std::string("chunk"));
    const std::string other = sha256_hex(std::string("other"));
    // The first argument is the hash in hand, the second the one asked for, which may be cut
    // short. Sixteen digits, 8 bytes, are enough and fifteen are not; an empty want would
    // otherwise begin any hash. The last case swaps the twentieth digit for one sure to differ, so
    // a comparison that stops a digit early is caught.
    const struct {
        std::string hash, want;
        bool matches;
    } cases[] = {
        {full, full, true},
        {full, full.substr(0, 20), true},
        {full, full.substr(0, 16), true},
        {full, full.substr(0, 15), false},  // too short to vouch for anything
        {full, "", false},
        {full, other.substr(0, 20), false},
        {full.substr(0, 20), full, false},  // a short hash is not a whole one
        {full, full.substr(0, 19) + (full[19] == '0' ? "1" : "0"), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.matches, chunk_hash_matches(c.hash, c.want)) << c.want;
}

}  // namespace
