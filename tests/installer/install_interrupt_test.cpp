// The sample install script cut off as a killed process or a power cut
// would cut it: at each of its steps in turn, while it turns back, while it
// recovers, and at random moments. At every moment each name of the
// installation holds a whole old or a whole new entry, and after the next
// run the installation is exactly the old release or exactly the new one,
// with a config.ini that names it and nothing of the cut-off run left over.
#include "cut_off_install.h"
#include "test_seed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---- Cut at each step in turn ------------------------------------------

struct StepCase {
    const char *name;
    const char *when;          // the cut comes "before" or "after" the step
    const char *failing_swap;  // the exchange of this entry fails, or ""
};

void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }

class EveryStep : public CutOff, public testing::WithParamInterface<StepCase> {};

TEST_P(EveryStep, NextRunLeavesExactlyOneRelease)
{
    const StepCase &c = GetParam();
    ASSERT_EQ(0, run_cut(install_args(), 0, c.when));
    ASSERT_EQ(Release::neu, release());
    int fail = 0;
    if (*c.failing_swap) {
        // The installation turns back at that exchange and puts the old
        // entries back.
        fail = step_of("perl", c.failing_swap);
        ASSERT_NE(0, fail);
        fresh();
        ASSERT_EQ(1, run_cut(install_args(), 0, c.when, fail));
        ASSERT_EQ(Release::old, release());
    }
    const int last = calls();
    ASSERT_GT(last, 20);

    std::set<Release> seen;
    for (int at = 1; at <= last; ++at) {
        const std::string where = std::string("cut ") + c.when + " step " + std::to_string(at) +
                                  " of " + std::to_string(last);
        fresh();
        ASSERT_EQ(-SIGKILL, run_cut(install_args(), at, c.when, fail)) << where;
        expect_sound_cut(where);
        RunResult next = recover();
        EXPECT_EQ(0, next.status) << where << ": " << next.errors;
        expect_one_release(where);
        seen.insert(release());
    }
    // Cut before its journal, an installation is undone; after, finished
    // (or, once it has turned back, undone).
    EXPECT_EQ((std::set<Release>{Release::old, Release::neu}), seen);
}

const StepCase kStepCases[] = {
    {"cut_before_each_step", "before", ""},
    {"cut_after_each_step", "after", ""},
    {"cut_before_each_step_of_a_rollback", "before", "tool.sh"},
    {"cut_after_each_step_of_a_rollback", "after", "tool.sh"},
};

INSTANTIATE_TEST_SUITE_P(Installs, EveryStep, testing::ValuesIn(kStepCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The recovery itself cut at each of its steps: the run after it still
// finishes (or undoes) the installation.
class RecoveryCut : public CutOff, public testing::WithParamInterface<StepCase> {};

TEST_P(RecoveryCut, TheRunAfterStillLeavesOneRelease)
{
    const StepCase &c = GetParam();
    ASSERT_EQ(0, run_cut(install_args(), 0, "after"));
    int fail = 0, cut = step_of("perl", "bin");  // bin is in, lib not yet
    if (*c.failing_swap) {
        fail = step_of("perl", c.failing_swap);
        fresh();
        ASSERT_EQ(1, run_cut(install_args(), 0, "after", fail));
        cut = step_of("mv", "lib", fail);  // lib is out again, bin not yet
    }
    ASSERT_NE(0, cut);
    // The state it was cut in, afresh for each cut of the recovery.
    auto cut_off = [&] {
        fresh();
        ASSERT_EQ(-SIGKILL, run_cut(install_args(), cut, "after", fail));
        ASSERT_TRUE(fs::exists(install / ".upgrade-journal"));
    };
    cut_off();
    ASSERT_EQ(0, run_cut(recover_args(), 0, c.when));
    const Release settled = release();
    ASSERT_EQ(*c.failing_swap ? Release::old : Release::neu, settled);
    const int last = calls();

    for (int at = 1; at <= last; ++at) {
        const std::string where = std::string("recovery cut ") + c.when + " step " +
                                  std::to_string(at) + " of " + std::to_string(last);
        cut_off();
        ASSERT_EQ(-SIGKILL, run_cut(recover_args(), at, c.when)) << where;
        expect_sound_cut(where);
        RunResult next = recover();
        EXPECT_EQ(0, next.status) << where << ": " << next.errors;
        EXPECT_EQ(settled, release()) << where;
    }
}

const StepCase kRecoveryCases[] = {
    {"finishing_cut_before_each_step", "before", ""},
    {"finishing_cut_after_each_step", "after", ""},
    {"undoing_cut_before_each_step", "before", "tool.sh"},
    {"undoing_cut_after_each_step", "after", "tool.sh"},
};

INSTANTIATE_TEST_SUITE_P(Recoveries, RecoveryCut, testing::ValuesIn(kRecoveryCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Killed at random moments ------------------------------------------

// Ten runs each, killed at a moment drawn from the time a whole run takes;
// the next run is a recovery alone or the next installation, in turn.
class RandomKill : public CutOff, public testing::WithParamInterface<int> {};

TEST_P(RandomKill, NextRunLeavesExactlyOneRelease)
{
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(0, start(install_args(), false)->wait(60s));
    const auto whole = std::chrono::steady_clock::now() - begin;
    // Each loop its own moments, the same again under the same seed.
    std::mt19937 random(test_seed() + static_cast<unsigned>(GetParam()));
    std::uniform_int_distribution<long long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());

    for (int run = 0; run < 10; ++run) {
        fresh();
        const auto delay = std::chrono::microseconds(moment(random));
        const std::string where = "killed after " + std::to_string(delay.count()) + " us";
        auto script = start(install_args(), false);
        std::this_thread::sleep_for(delay);
        kill(-script->pid(), SIGKILL);
        script->wait(60s);
        expect_sound_cut(where);
        if (run % 2 == 0) {
            RunResult next = recover();
            EXPECT_EQ(0, next.status) << where << ": " << next.errors;
            expect_one_release(where);
        } else {
            RunResult next = run_program({"/bin/sh", kScript, kPackage, install.string()},
                                         downloads.string(), {"UPGRADE_RESTART_COMMAND="}, 60s);
            EXPECT_EQ(0, next.status) << where << ": " << next.errors;
            EXPECT_EQ(Release::neu, release()) << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, RandomKill, testing::Range(0, 5));

}  // namespace
