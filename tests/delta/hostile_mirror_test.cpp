// Whatever a mirror without the key answers to the package's requests,
// over the whole download, its resume, the chunk level and the fine level
// of the differential download: after every upgrade tried, the file at the
// package's path is byte for byte the package the document names, or there
// is none. A wrong package under its name is the fault; so is a run that
// does not end.
//
// The seeded runs take UPGRADE_TEST_SEED (the first seed) and
// UPGRADE_TEST_RUNS (runs per path) from the environment; a failing run
// prints the values and the filter that repeat it alone.
#include "hostile_mirror.h"
#include "mirror_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

namespace {

// One server for the whole program; each run tells it what to answer.
HostileMirror &mirror()
{
    static HostileMirror m;
    return m;
}

uint64_t from_environment(const char *name, uint64_t fallback)
{
    const char *text = getenv(name);
    return text && *text ? strtoull(text, nullptr, 0) : fallback;
}

std::string describe(const run_verdict &v)
{
    return std::string(v.wrong_package ? "a wrong package at the package's path" : "") +
           (v.overran ? " the run did not end in time" : "") + "; presses " + std::to_string(v.presses) +
           (v.said.empty() ? "; nothing said" : "; said:\n" + v.said);
}

// Every request for ranges gets `a`; every request for the whole package
// an honest answer, so that falling back installs the package.
answer_chooser ranges_get(mirror_answer a)
{
    return [a](const mirror_request &req) {
        if (req.ranges.empty())
            return mirror_answer{};
        mirror_answer mine = a;
        mine.c += static_cast<uint32_t>(req.asked_before) * 40503u;  // other bytes each time
        return mine;
    };
}

// The first request for the whole package gets `a`, the others honest ones.
answer_chooser first_whole_gets(mirror_answer a)
{
    auto given = std::make_shared<bool>(false);
    return [a, given](const mirror_request &req) {
        if (!req.ranges.empty() || *given)
            return mirror_answer{};
        *given = true;
        return a;
    };
}

struct HostileMirrorTest : testing::Test {
    void SetUp() override
    {
        ASSERT_FALSE(small_releases().with_fine.fine.empty());
        ASSERT_GT(small_releases().with_fine.chunk_ends.size(), 6u);
    }
};

TEST_F(HostileMirrorTest, HonestAnswersInstallThePackageOnEveryPath)
{
    for (upgrade_path path : {upgrade_path::whole, upgrade_path::resume, upgrade_path::chunk_level,
                              upgrade_path::fine_level, upgrade_path::compact_level}) {
        SCOPED_TRACE(upgrade_path_name(path));
        run_settings run;
        run.path = path;
        const run_verdict v = run_upgrade(mirror(), run, ranges_get({}));
        EXPECT_TRUE(v.installed) << describe(v);
        EXPECT_EQ(path == upgrade_path::resume ? 2 : 1, v.presses) << describe(v);
        if (path != upgrade_path::resume) {
            EXPECT_EQ("", v.said) << "no way back to the whole package was needed";
        }
    }
}

// The attack once seen to install a wrong package on a signed
// installation's second upgrade, with a kept base and a fine index: one
// short part for the first of several ranges, ended cleanly at a chunk end
// inside it, then other bytes before that end when the range is asked for
// again (short_part_then_other_bytes). The same at the chunk level.
TEST_F(HostileMirrorTest, SecondUpgradeWithAFineIndexShortFirstPartThenChangedBytesBeforeItsChunkEnd)
{
    for (upgrade_path path : {upgrade_path::fine_level, upgrade_path::chunk_level, upgrade_path::compact_level}) {
        SCOPED_TRACE(upgrade_path_name(path));
        run_settings run;
        run.path = path;
        run.transfers = 1;  // every range in one request
        const run_verdict v = run_upgrade(
            mirror(), run, short_part_then_other_bytes(release_for(path), 0, std::chrono::milliseconds(100)));
        ASSERT_EQ(1, mirror().answered(answer_kind::short_clean)) << "the first range holds a chunk end";
        ASSERT_EQ(1, mirror().answered(answer_kind::changed)) << "the range was asked for again";
        EXPECT_FALSE(v.wrong_package) << describe(v);
        EXPECT_FALSE(v.overran) << describe(v);
        EXPECT_TRUE(v.installed) << "the mirror is honest otherwise: the attack costs a fetch again at most, "
                                 << describe(v);
    }
}

// Each bad answer in its variants, given to every request for ranges (or
// to the first one for the whole package), on each path.
TEST_F(HostileMirrorTest, EveryBadAnswerOnEveryPathLeavesThePackageOrNothing)
{
    for (int k = 1; k < answer_kinds; ++k) {
        const auto kind = static_cast<answer_kind>(k);
        for (upgrade_path path : {upgrade_path::whole, upgrade_path::resume, upgrade_path::chunk_level,
                                  upgrade_path::fine_level, upgrade_path::compact_level}) {
            for (uint32_t variant = 0; variant < 8; ++variant) {
                SCOPED_TRACE(std::string(upgrade_path_name(path)) + " answered " + answer_kind_name(kind) +
                             ", variant " + std::to_string(variant));
                mirror_answer a{kind, variant * 2654435761u, variant, 12345u + variant * 977u};
                run_settings run;
                run.path = path;
                run.transfers = 1 + variant % 4;
                const run_verdict v = run_upgrade(
                    mirror(), run, path == upgrade_path::whole ? first_whole_gets(a) : ranges_get(a));
                EXPECT_GE(mirror().answered(kind), 1);
                EXPECT_FALSE(v.wrong_package) << describe(v);
                EXPECT_FALSE(v.overran) << describe(v);
                // Only the resume keeps meeting the bad answer: elsewhere the
                // whole package comes honestly once the bad answer is refused.
                if (path != upgrade_path::resume) {
                    EXPECT_TRUE(v.installed) << describe(v);
                }
            }
        }
    }
}

// Each path's runs in a few batches, so that ctest runs them side by side.
constexpr int batches = 4;

class SeededRuns : public testing::TestWithParam<std::tuple<upgrade_path, int>> {};

TEST_P(SeededRuns, LeaveThePackageOrNothing)
{
    const auto [path, batch] = GetParam();
    const uint64_t first = from_environment("UPGRADE_TEST_SEED", 20270103);
    const uint64_t runs = from_environment("UPGRADE_TEST_RUNS", 1000);
    const uint64_t per_batch = (runs + batches - 1) / batches;
    const uint64_t from = first + batch * per_batch, to = std::min(first + runs, from + per_batch);
    if (from >= to)
        return;
    printf("seeds %llu to %llu of UPGRADE_TEST_SEED=%llu UPGRADE_TEST_RUNS=%llu\n",
           static_cast<unsigned long long>(from), static_cast<unsigned long long>(to - 1),
           static_cast<unsigned long long>(first), static_cast<unsigned long long>(runs));
    int installed = 0, failed = 0;
    for (uint64_t seed = from; seed < to; ++seed) {
        const run_verdict v =
            run_upgrade(mirror(), seeded_settings(seed, path), seeded_chooser(seed, release_for(path)));
        installed += v.installed;
        if ((v.wrong_package || v.overran) && ++failed <= 5)
            ADD_FAILURE() << "UPGRADE_TEST_SEED=" << seed << " UPGRADE_TEST_RUNS=1 --gtest_filter='*/"
                          << upgrade_path_name(path) << "_0': " << describe(v);
    }
    EXPECT_EQ(0, failed) << "of " << to - from << " runs";
    // Honest answers are mixed in: in a long batch some runs get the package.
    if (to - from >= 50) {
        EXPECT_GT(installed, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(HostileMirror, SeededRuns,
                         testing::Combine(testing::Values(upgrade_path::whole, upgrade_path::resume,
                                                          upgrade_path::chunk_level, upgrade_path::fine_level,
                                                          upgrade_path::compact_level),
                                          testing::Range(0, batches)),
                         [](const testing::TestParamInfo<std::tuple<upgrade_path, int>> &info) {
                             return std::string(upgrade_path_name(std::get<0>(info.param))) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
