// The rollback to the kept previous installation cut off as a killed
// process or a power cut would cut it: at each of its steps in turn, while
// it turns back, and at random moments. At every moment each name of the
// installation holds a whole entry of one release and a kept installation
// that has its version is a whole one; after the next run the installation
// is exactly one release, with the kept installation that goes with it.
#include "cut_off_install.h"
#include "test_seed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <set>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

class RollbackCut : public CutOff {
protected:
    // A fresh installation with 2.0.1 installed in it, 1.0.0 kept.
    void installed()
    {
        fresh();
        RunResult r = run_program({"/bin/sh", kScript, kPackage, install.string()}, downloads.string(),
                                  {"UPGRADE_RESTART_COMMAND="}, 60s);
        ASSERT_EQ(0, r.status) << r.errors;
        ASSERT_EQ(Release::neu, release());
        ASSERT_EQ(kept_new, kept(install));
    }

    RunResult run_again(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"/bin/sh", kScript};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, downloads.string(), {"UPGRADE_RESTART_COMMAND="}, 60s);
    }
};

// ---- Cut at each step in turn ------------------------------------------

struct StepCase {
    const char *name;
    const char *when;          // the cut comes "before" or "after" the step
    const char *failing_swap;  // the exchange of this entry fails, or ""
};

void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }

class RollbackEveryStep : public RollbackCut, public testing::WithParamInterface<StepCase> {};

TEST_P(RollbackEveryStep, NextRunLeavesOneReleaseAndItsKeptOne)
{
    const StepCase &c = GetParam();
    installed();
    ASSERT_EQ(0, run_cut(rollback_args(), 0, c.when));
    ASSERT_EQ(Release::old, release());
    ASSERT_EQ(kept_old, kept(install));
    int fail = 0;
    if (*c.failing_swap) {
        // The rollback turns back at that exchange: 2.0.1 stays, and so
        // does the kept 1.0.0.
        fail = step_of("perl", c.failing_swap);
        ASSERT_NE(0, fail);
        installed();
        ASSERT_EQ(1, run_cut(rollback_args(), 0, c.when, fail));
        ASSERT_EQ(Release::neu, release());
        ASSERT_EQ(kept_new, kept(install));
    }
    const int last = calls();
    ASSERT_GT(last, 15);

    std::set<Release> seen;
    for (int at = 1; at <= last; ++at) {
        const std::string where = std::string("rollback cut ") + c.when + " step " + std::to_string(at) +
                                  " of " + std::to_string(last);
        installed();
        ASSERT_EQ(-SIGKILL, run_cut(rollback_args(), at, c.when, fail)) << where;
        expect_sound_cut(where, true);
        RunResult next = recover();
        EXPECT_EQ(0, next.status) << where << ": " << next.errors;
        expect_one_release(where);
        seen.insert(release());
    }
    // Cut before its journal, the rollback is undone; after, finished (or,
    // once it has turned back, undone).
    EXPECT_EQ((std::set<Release>{Release::old, Release::neu}), seen);
}

const StepCase kStepCases[] = {
    {"cut_before_each_step", "before", ""},
    {"cut_after_each_step", "after", ""},
    {"cut_before_each_step_of_a_turn_back", "before", "tool.sh"},
    {"cut_after_each_step_of_a_turn_back", "after", "tool.sh"},
};

INSTANTIATE_TEST_SUITE_P(Rollbacks, RollbackEveryStep, testing::ValuesIn(kStepCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Killed at random moments ------------------------------------------

// Ten rollbacks each, killed at a moment drawn from the time a whole one
// takes; the next run is a recovery alone or the next rollback, in turn.
class RollbackRandomKill : public RollbackCut, public testing::WithParamInterface<int> {};

TEST_P(RollbackRandomKill, NextRunCarriesItThrough)
{
    installed();
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(0, start(rollback_args(), false)->wait(60s));
    const auto whole = std::chrono::steady_clock::now() - begin;
    std::mt19937 random(test_seed() + static_cast<unsigned>(GetParam()));
    std::uniform_int_distribution<long long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());

    for (int run = 0; run < 10; ++run) {
        installed();
        const auto delay = std::chrono::microseconds(moment(random));
        const std::string where = "killed after " + std::to_string(delay.count()) + " us";
        auto script = start(rollback_args(), false);
        std::this_thread::sleep_for(delay);
        kill(-script->pid(), SIGKILL);
        script->wait(60s);
        expect_sound_cut(where, true);
        RunResult next = run_again(run % 2 == 0 ? recover_args() : rollback_args());
        EXPECT_EQ(0, next.status) << where << ": " << next.errors;
        expect_one_release(where);
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, RollbackRandomKill, testing::Range(0, 5));

}  // namespace
