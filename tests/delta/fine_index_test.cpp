// The fine index: its sections found from the chunk index alone, read back
// as written, and every malformed or lying section refused.
#include "bytes.h"
#include "chunks.h"
#include "common/fd_io.h"
#include "common/sha256.h"
#include "delta/fine_index.h"
#include "delta/fine_plan.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

namespace {

// The index tests go from package bytes to a chunk index, then to the fine index or its header,
// and read that back under the same layout and index hash. A section is read with the offset and
// length of its chunk, which come from the chunk index, so the two must belong together. The
// refusal cases start from valid pieces and spoil them, or build sections by hand. The plan test
// needs no package: it hands the planner made-up fine chunks and checks the copies and ranges that
// come out.
const fine_layout &layout = default_fine_layout;
const std::string kIndexSha = std::string(64, 'a');

// The whole fine index of bytes, as the publisher writes it.
std::string fine_index_of(const std::string &bytes, const chunk_index &top)
{
    ScopedTempDir dir{"fine index"};
    write_file(dir.path() / "p", bytes);
    fd_owner fd(open((dir.path() / "p").c_str(), O_RDONLY | O_CLOEXEC));
    std::string out;
    // A failed write is reported without stopping, since a function that returns a string cannot
    // use ASSERT; the caller then gets the pieces collected so far.
    EXPECT_TRUE(write_fine_index(fd.get(), top, kIndexSha, layout, [&](std::string_view piece) {
        out += piece;
        return true;
    }));
    return out;
}

TEST(FineIndex, SectionsLieWhereTheChunkIndexSaysAndReadBackWhole)
{
    const std::string bytes = make_package(3 << 20, 5);
    std::optional<chunk_index> top = index_of(bytes);
    ASSERT_TRUE(top);
    const std::string fine = fine_index_of(bytes, *top);
    const std::vector<uint64_t> offsets = fine_section_offsets(*top, layout);
    // One offset more than there are chunks: the last is the end of the fine index, so section i
    // runs from offsets[i] to offsets[i + 1] for the last chunk too.
    ASSERT_EQ(top->chunks.size() + 1, offsets.size());
    EXPECT_EQ(fine.size(), offsets.back());
    const char *why = "";
    EXPECT_TRUE(read_fine_header(std::string_view(fine).substr(0, fine_header_size), layout, kIndexSha, &why));

    size_t fine_chunks = 0;
    for (size_t i = 0; i < top->chunks.size(); ++i) {
        const chunk &c = top->chunks[i];
        auto chunks = read_fine_section(std::string_view(fine).substr(offsets[i], offsets[i + 1] - offsets[i]),
                                        c.offset, c.length, layout);
        ASSERT_TRUE(chunks) << "section " << i;
        uint64_t at = c.offset;
        for (const fine_chunk &f : *chunks) {
            // Offsets count from the start of the package, not of the chunk, and each fine chunk
            // must begin where the one before it ended.
            ASSERT_EQ(at, f.offset);
            EXPECT_EQ(fine_hash(std::string_view(bytes).substr(f.offset, f.length), layout), f.hash);
            at += f.length;
        }
        fine_chunks += chunks->size();
    }
    EXPECT_GT(fine_chunks, 3 * top->chunks.size()) << "the fine level is finer";
}

TEST(FineIndex, APackageThatNoLongerMatchesItsIndexGetsNone)
{
    const std::string bytes = make_package(1 << 20, 6);
    std::optional<chunk_index> top = index_of(bytes);
    ASSERT_TRUE(top);
    std::string changed = bytes;
    // One flipped bit keeps the size the same, so only the content can show that the index is of
    // other bytes.
    changed[1000] ^= 1;
    ScopedTempDir dir{"fine index"};
    write_file(dir.path() / "p", changed);
    fd_owner fd(open((dir.path() / "p").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(write_fine_index(fd.get(), *top, kIndexSha, layout, [](std::string_view) { return true; }));
}

TEST(FineIndex, HeadersOfAnythingElseAreRefused)
{
    const std::string good = format_fine_header(layout, kIndexSha);
    std::string trailing = good;
    // The length stays right here, so the refusal has to come from the last byte itself.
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
        // Cleared for each case, or the reason left by the one before would pass the check below.
        why = "";
        EXPECT_FALSE(read_fine_header(c.header, layout, kIndexSha, &why)) << c.name;
        EXPECT_STRNE("", why) << c.name;
    }
}

// An entry of a section: its length in two bytes, then its hash.
std::string entry(uint32_t length, char fill = 'h')
{
    std::string e(fine_entry_size(layout), fill);
    // The low byte comes first: 1500 is 0x5dc, stored as dc 05. A length above 65535 would lose
    // its upper bits.
    e[0] = static_cast<char>(length & 0xff);
    e[1] = static_cast<char>(length >> 8);
    return e;
}

std::string padded(std::string section, uint64_t top_length)
{
    // The slot count follows from the chunk's length, not from the entries given; resize would
    // also cut entries beyond it.
    section.resize(fine_slots(top_length, layout) * fine_entry_size(layout), '\0');
    return section;
}

TEST(FineIndex, MalformedSectionsAreRefused)
{
    const uint64_t top = 3000;  // six slots of 512 bytes
    const std::string zero = entry(0, '\0');
    // Several cases keep the sum at 3000 so that it cannot be the cause: the gap case has 1500 +
    // 1500 around an empty slot, and the slot over has seven slots. The stray hash byte sits past
    // the two length bytes of the second slot, whose length therefore stays zero.
    const struct {
        const char *name;
        std::string section;
        bool read;
    } cases[] = {
        {"whole", padded(entry(1500) + entry(1000) + entry(500), top), true},
        {"one_chunk_of_all", padded(entry(3000), top), true},
        {"every_slot_used", padded(entry(500) + entry(500) + entry(500) + entry(500) + entry(500) + entry(500), top), true},
        {"empty", "", false},
        {"a_slot_short", padded(entry(1500) + entry(1500), top).substr(fine_entry_size(layout)), false},
        {"a_slot_over", padded(entry(1500) + entry(1500), top) + zero, false},
        {"lengths_short_of_the_chunk", padded(entry(1500) + entry(1000), top), false},
        {"lengths_past_the_chunk", padded(entry(1500) + entry(1600), top), false},
        {"longer_than_the_largest", padded(entry(4097) + entry(100), 4197), false},
        {"an_entry_after_a_gap", padded(entry(1500) + zero + entry(1500), top), false},
        {"hash_bytes_in_an_unused_slot", padded(entry(3000), top).replace(fine_entry_size(layout) + 3, 1, "x"), false},
        {"all_zero", padded("", top), false},
    };
    for (const auto &c : cases) {
        // A start other than zero shows that the offsets read back are moved to the chunk's place
        // in the package.
        auto chunks = read_fine_section(c.section, 100000, top, layout);
        EXPECT_EQ(c.read, chunks.has_value()) << c.name;
        if (chunks) {
            EXPECT_EQ(100000u, chunks->front().offset) << c.name;
        }
    }
}

// Fine chunks the base holds are copied, one fetched earlier is copied from
// the part, and neighbours to fetch form one range.
TEST(FinePlan, CopiesWhatIsHeldAndFetchesEachMissingPieceOnce)
{
    const std::string a(8, 'a'), b(8, 'b'), c(8, 'c');
    // Only a is in the base; fetched starts empty and is filled by the planner, which is how the
    // second b is recognised.
    fine_holdings base{{fine_key(a, 600), 7000}}, fetched;
    fine_plan plan;
    // Traced: a at 1000 comes from the base, b at 1600 and c at 2300 are fetched, b at 3100
    // repeats the first b, and a at 3800 comes from the base again.
    plan_fine_chunk(4,
                    {{1000, 600, a}, {1600, 700, b}, {2300, 800, c}, {3100, 700, b}, {3800, 600, a}},
                    base, &fetched, &plan);
    EXPECT_EQ(std::vector<size_t>{4}, plan.chunks);
    ASSERT_EQ(3u, plan.copies.size());
    EXPECT_EQ(1000u, plan.copies[0].to);
    EXPECT_EQ(7000u, plan.copies[0].from);
    EXPECT_FALSE(plan.copies[0].from_part);
    EXPECT_EQ(3100u, plan.copies[1].to);
    // For a copy from the part, the source is the place in the package where the first b goes, so
    // that range must be there before this copy is made.
    EXPECT_EQ(1600u, plan.copies[1].from);
    EXPECT_TRUE(plan.copies[1].from_part);
    EXPECT_FALSE(plan.copies[2].from_part);
    ASSERT_EQ(1u, plan.ranges.size());
    EXPECT_EQ(1600u, plan.ranges[0].offset);
    // The 700 bytes of b end at 2300, where the 800 of c begin, so both make one range; the second
    // b adds nothing to it.
    EXPECT_EQ(1500u, plan.ranges[0].length);
    EXPECT_EQ(1500u, fine_fetch_bytes(plan));
}

}  // namespace
