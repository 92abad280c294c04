// What a differential download takes from the base and what it fetches,
// worked out from two indexes alone: no server, no file.
#include "delta/chunk_plan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// A chunk as a test writes it: its length and a letter standing for its
// content (chunks of one letter have one SHA-256).
struct piece {
    uint64_t length;
    char content;
};

chunk_index index_of(const std::vector<piece> &pieces)
{
    chunk_index index{default_chunk_params, 0, {}};
    for (const piece &p : pieces) {
        index.chunks.push_back({index.size, p.length, std::string(64, p.content)});
        index.size += p.length;
    }
    return index;
}

struct range_at {
    uint64_t offset, length;
    size_t first_chunk;
    bool operator==(const range_at &) const = default;
};

std::ostream &operator<<(std::ostream &os, const range_at &r)
{
    return os << "{" << r.offset << ", " << r.length << ", chunk " << r.first_chunk << "}";
}

struct PlanCase {
    const char *name;
    std::vector<piece> package, base;
    std::set<size_t> in_part;  // chunks to fetch that an earlier try left
    std::vector<std::pair<size_t, uint64_t>> copies;  // chunk, base offset
    std::vector<range_at> ranges;
};

void PrintTo(const PlanCase &c, std::ostream *os) { *os << c.name; }

const PlanCase kCases[] = {
    {"same_package", {{100, 'a'}, {200, 'b'}}, {{100, 'a'}, {200, 'b'}}, {},
     {{0, 0}, {1, 100}}, {}},
    {"nothing_in_common", {{100, 'a'}, {200, 'b'}}, {{300, 'c'}}, {}, {}, {{0, 300, 0}}},
    {"empty_package", {}, {{300, 'c'}}, {}, {}, {}},
    {"chunks_moved_in_the_base", {{10, 'a'}, {20, 'b'}, {30, 'c'}}, {{30, 'c'}, {10, 'a'}, {20, 'b'}}, {},
     {{0, 30}, {1, 40}, {2, 0}}, {}},
    // The digest alone does not make a match: the index may lie about either.
    {"same_digest_other_length", {{10, 'a'}, {20, 'b'}}, {{11, 'a'}, {20, 'b'}}, {},
     {{1, 11}}, {{0, 10, 0}}},
    {"repeated_in_the_base_copied_from_its_first_place", {{10, 'x'}, {10, 'a'}},
     {{10, 'a'}, {5, 'q'}, {10, 'a'}}, {}, {{1, 0}}, {{0, 10, 0}}},
    {"repeated_in_the_package_copied_twice", {{10, 'a'}, {7, 'n'}, {10, 'a'}}, {{3, 'q'}, {10, 'a'}}, {},
     {{0, 3}, {2, 3}}, {{10, 7, 1}}},
    {"neighbours_make_one_range", {{10, 'a'}, {20, 'x'}, {30, 'y'}, {40, 'b'}, {50, 'z'}},
     {{10, 'a'}, {40, 'b'}}, {}, {{0, 0}, {3, 10}}, {{10, 50, 1}, {100, 50, 4}}},
    {"ranges_stop_at_the_longest", {{1536 * KiB, 'x'}, {1536 * KiB, 'y'}, {1536 * KiB, 'z'}, {1, 'a'}},
     {{1, 'a'}}, {}, {{3, 0}}, {{0, 3 * MiB, 0}, {3 * MiB, 1536 * KiB, 2}}},
    {"a_range_may_be_the_longest", {{2 * MiB, 'x'}, {2 * MiB, 'y'}, {2 * MiB, 'z'}}, {{1, 'a'}}, {}, {},
     {{0, 4 * MiB, 0}, {4 * MiB, 2 * MiB, 2}}},
    {"a_chunk_longer_than_the_longest_range", {{1, 'x'}, {5 * MiB, 'y'}, {1, 'z'}}, {{1, 'a'}}, {}, {},
     {{0, 1, 0}, {1, 5 * MiB, 1}, {5 * MiB + 1, 1, 2}}},
    {"a_chunk_in_the_part_splits_a_range", {{10, 'x'}, {20, 'y'}, {30, 'z'}, {5, 'a'}}, {{5, 'a'}}, {1},
     {{3, 0}}, {{0, 10, 0}, {30, 30, 2}}},
    {"all_to_fetch_in_the_part", {{10, 'x'}, {20, 'a'}}, {{20, 'a'}}, {0}, {{1, 0}}, {}},
};

class Plan : public testing::TestWithParam<PlanCase> {};

TEST_P(Plan, CopiesWhatTheBaseHoldsAndFetchesTheRestInRanges)
{
    const PlanCase &c = GetParam();
    const chunk_index package = index_of(c.package);
    chunk_plan plan = plan_chunks(package, index_of(c.base));
    for (size_t i : c.in_part) {
        ASSERT_EQ(chunk_source::fetch, plan.from[i]);
        plan.from[i] = chunk_source::part;
    }
    if (!c.in_part.empty())
        plan_ranges(package, &plan);

    std::vector<std::pair<size_t, uint64_t>> copies;
    for (const copy_step &step : plan.copies)
        copies.emplace_back(step.chunk, step.base_offset);
    EXPECT_EQ(c.copies, copies);
    ASSERT_EQ(plan.ranges.size(), plan.first_chunk.size());
    std::vector<range_at> ranges;
    for (size_t i = 0; i < plan.ranges.size(); ++i)
        ranges.push_back({plan.ranges[i].offset, plan.ranges[i].length, plan.first_chunk[i]});
    EXPECT_EQ(c.ranges, ranges);

    // Every chunk comes from exactly one place.
    ASSERT_EQ(package.chunks.size(), plan.from.size());
    uint64_t copied = 0, fetched = 0, kept = 0;
    for (size_t i = 0; i < plan.from.size(); ++i) {
        uint64_t length = package.chunks[i].length;
        (plan.from[i] == chunk_source::base ? copied : plan.from[i] == chunk_source::part ? kept : fetched) +=
            length;
    }
    uint64_t in_ranges = 0;
    for (const byte_range &r : plan.ranges)
        in_ranges += r.length;
    EXPECT_EQ(fetched, in_ranges);
    EXPECT_EQ(package.size, copied + fetched + kept);
}

INSTANTIATE_TEST_SUITE_P(Differential, Plan, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// When the whole package comes sooner than the differential download: the
// bytes it saves against what cutting the fetched chunks costs, at the
// rate the indexes came. 100 MB packages.
struct RateCase {
    const char *name;
    uint64_t fetch;  // of the package's 100 MB
    line_rate rate;
    bool whole;
};

const RateCase kRateCases[] = {
    // Plain gzip fetches 94 %, of which the fine level moves 75 % at least:
    // whole above 26 % of 1 GiB/s, 283 MB/s.
    {"MostFetchedOnLoopback", 94'000'000, {300'000, 290'000, 0.0001, 0.0002}, true},
    {"MostFetchedCameAtOnce", 94'000'000, {300'000, 0, 0, 0.0002}, true},
    {"MostFetchedJustAboveBreakEven", 94'000'000, {300'000, 290'000, 0.001, 0.0002}, true},
    {"MostFetchedJustBelowBreakEven", 94'000'000, {300'000, 276'000, 0.001, 0.0002}, false},
    {"MostFetchedOverAGigabitLan", 94'000'000, {300'000, 290'000, 0.0025, 0.0005}, false},
    {"MostFetchedThroughAHomeLine", 94'000'000, {300'000, 290'000, 0.028, 0.02}, false},
    // All at once, but after a real round trip: the reader may have been late.
    {"MostFetchedAtOnceAfterARoundTrip", 94'000'000, {30'000, 0, 0, 0.02}, false},
    {"MostFetchedAtOnceAfterAShortRoundTrip", 94'000'000, {30'000, 0, 0, 0.003}, false},
    // A tar fetches 1 %: the differential download is sooner at any rate.
    {"LittleFetchedCameAtOnce", 1'000'000, {300'000, 0, 0, 0.0002}, false},
    // A third fetched breaks even near 2.4 GB/s, above what a whole download gets.
    {"AThirdFetchedCameAtOnce", 33'000'000, {300'000, 0, 0, 0.0002}, false},
    // Too few bytes to tell the rate from the round trip.
    {"ATinyIndexTimedSaysNothing", 94'000'000, {10'000, 9'000, 0.00001, 0.0002}, false},
    {"ASmallIndexAtOnceFromNearby", 94'000'000, {7'000, 0, 0, 0.0003}, true},
    {"ATinyIndexAtOnceSaysNothing", 94'000'000, {3'000, 0, 0, 0.0003}, false},
    {"NothingToFetch", 0, {300'000, 0, 0, 0.0002}, false},
};

class WholeSooner : public testing::TestWithParam<RateCase> {};

TEST_P(WholeSooner, DecidesFromTheMeasuredRate)
{
    const RateCase &c = GetParam();
    EXPECT_EQ(c.whole, whole_download_sooner(100'000'000, c.fetch, c.rate));
}

INSTANTIATE_TEST_SUITE_P(Differential, WholeSooner, testing::ValuesIn(kRateCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
