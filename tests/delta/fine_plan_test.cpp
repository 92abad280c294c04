// The fine level's plan: which fine chunks of a chunk to fetch are copied
// from the base or the part, and which are fetched.
#include "delta/fine_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Fine chunks the base holds are copied, one fetched earlier is copied from
// the part, and neighbours to fetch form one range.
TEST(FinePlan, CopiesWhatIsHeldAndFetchesEachMissingPieceOnce)
{
    const std::string a(8, 'a'), b(8, 'b'), c(8, 'c');
    const base_pieces base({{fine_key(a, 600), 7000}});
    fine_holdings fetched;
    fine_plan plan;
    plan_fine_chunk(4,
                    {{1000, 600, a}, {1600, 700, b}, {2300, 800, c}, {3100, 700, b}, {3800, 600, a}},
                    base, &fetched, &plan);
    EXPECT_EQ(std::vector<size_t>{4}, plan.chunks);
    ASSERT_EQ(3u, plan.copies.size());
    EXPECT_EQ(1000u, plan.copies[0].to);
    EXPECT_EQ(7000u, plan.copies[0].from);
    EXPECT_FALSE(plan.copies[0].from_part);
    EXPECT_EQ(3100u, plan.copies[1].to);
    EXPECT_EQ(1600u, plan.copies[1].from);
    EXPECT_TRUE(plan.copies[1].from_part);
    EXPECT_FALSE(plan.copies[2].from_part);
    ASSERT_EQ(1u, plan.ranges.size());
    EXPECT_EQ(1600u, plan.ranges[0].offset);
    EXPECT_EQ(1500u, plan.ranges[0].length);
    EXPECT_EQ(1500u, fine_fetch_bytes(plan));
}

// Pieces that lie one after the other in the base as in the package are
// copied in one go.
TEST(FinePlan, NeighboursInTheBaseAreCopiedAsOne)
{
    const std::string a(6, 'a'), b(6, 'b'), c(6, 'c');
    // c lies twice in the base: the first place is the one taken.
    const base_pieces base({{fine_key(a, 600), 7000}, {fine_key(b, 700), 7600}, {fine_key(c, 800), 9000},
                            {fine_key(c, 800), 100}});
    fine_holdings fetched;
    fine_plan plan;
    plan_fine_chunk(0, {{0, 600, a}, {600, 700, b}, {1300, 800, c}}, base, &fetched, &plan);
    ASSERT_EQ(2u, plan.copies.size());
    EXPECT_EQ(0u, plan.copies[0].to);
    EXPECT_EQ(7000u, plan.copies[0].from);
    EXPECT_EQ(1300u, plan.copies[0].length);
    EXPECT_EQ(9000u, plan.copies[1].from);
    EXPECT_TRUE(plan.ranges.empty());
}

}  // namespace
