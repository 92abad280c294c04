// The sample install script cut off as a killed process or a power cut
// would cut it: at each of its steps in turn and at random moments. At every
// moment each name of the installation holds a whole old or a whole new
// entry, and after the next run the installation is exactly the old release
// or exactly the new one, with a config.ini that names it and nothing of
// the cut-off run left over.
#include "installation_tree.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kScript = SOURCE_DIR "/installer/upgrade_install.sh";
const std::string kPackage = "tool-2.0.1.tar.gz";

// The programs through which the script changes anything on the disk: the
// steps at which it can be cut.
const char *const kSteps[] = {"mktemp", "mkdir", "tar", "awk", "chmod", "find", "sync", "mv", "perl", "rm"};

// A stand-in for one of them. It counts its calls in $CUT_COUNTER and logs
// each with its last argument; at call $CUT_AT it ends the script's whole
// process group with SIGKILL, before the real program runs or after
// ($CUT_WHEN); at call $CUT_FAIL it fails without running it.
const char kStandIn[] = R"(
n=0
read -r n 2>/dev/null < "$CUT_COUNTER"
n=$((n + 1))
printf '%s\n' "$n" > "$CUT_COUNTER"
for last; do :; done
nl='
'
printf '%s %s\n' "${0##*/}" "${last%%"$nl"*}" >> "$CUT_COUNTER.log"
cut() {
    read -r stat < /proc/$$/stat
    set -- ${stat##*) }
    # Only a session of the script's own: never the test's group.
    [ "$3" = "$4" ] && [ "$3" != "$CUT_SPARE" ] && kill -s KILL -- "-$3"
}
[ "$n" != "${CUT_AT:-0}" ] || [ "$CUT_WHEN" != before ] || cut
if [ "$n" = "${CUT_FAIL:-0}" ]; then
    status=1
else
    "$REAL" "$@"
    status=$?
fi
[ "$n" != "${CUT_AT:-0}" ] || [ "$CUT_WHEN" != after ] || cut
exit $status
)";

// Where the real program lives.
std::string real_program(const std::string &name)
{
    return fs::exists("/usr/bin/" + name) ? "/usr/bin/" + name : "/bin/" + name;
}

enum class Release { old, neu, neither };

void PrintTo(Release r, std::ostream *os)
{
    *os << (r == Release::old ? "the old release" : r == Release::neu ? "the new release" : "neither");
}

class CutOff : public testing::Test {
protected:
    ScopedTempDir temp{"cut off install"};
    const fs::path downloads = temp / "downloads";
    const fs::path stand_ins = temp / "stand-ins";
    const fs::path counter = temp / "calls";
    fs::path install;
    Tree old_tree, new_tree;
    int layouts = 0;

    void SetUp() override
    {
        make_dirs(downloads);
        make_dirs(stand_ins);
        tar_package(downloads / kPackage, kRelease);
        for (const char *step : kSteps) {
            write_file(stand_ins / step,
                       "#!/bin/sh\nREAL=" + real_program(step) + "\n" + kStandIn);
            fs::permissions(stand_ins / step, static_cast<fs::perms>(0755));
        }
        fresh();
        old_tree = snapshot(install);
        new_tree = with_release_201(old_tree);
    }

    // A fresh installation at 1.0.0 in a new directory; the last one goes.
    void fresh()
    {
        if (!install.empty())
            fs::remove_all(install);
        install = temp / ("host tool " + std::to_string(++layouts));
        lay_out_installation(install);
    }

    std::vector<std::string> install_args() const { return {kPackage, install.string()}; }
    std::vector<std::string> recover_args() const { return {"--recover", install.string()}; }

    // The script on args in a session of its own, so that a cut ends all
    // of it (the programs it waits for too) and nothing of the test; with
    // the stand-ins first in the search path when `counted`.
    std::unique_ptr<Child> start(const std::vector<std::string> &args, bool counted,
                                 std::vector<std::string> env = {})
    {
        std::vector<std::string> argv = {"/usr/bin/setsid", "-w", "/bin/sh", kScript};
        argv.insert(argv.end(), args.begin(), args.end());
        env.push_back("UPGRADE_RESTART_COMMAND=");
        if (counted) {
            write_file(counter, "0\n");
            fs::remove(counter.string() + ".log");
            const char *path = std::getenv("PATH");
            env.push_back("PATH=" + stand_ins.string() + ":" + (path ? path : "/usr/bin:/bin"));
            env.push_back("CUT_COUNTER=" + counter.string());
            env.push_back("CUT_SPARE=" + std::to_string(getpgrp()));
        }
        return std::make_unique<Child>(argv, downloads.string(), env);
    }

    // Runs the script through the stand-ins, cut at call `at` (0: never)
    // and failing call `fail` (0: none); its exit status, -9 when cut.
    std::optional<int> run_cut(const std::vector<std::string> &args, int at, const std::string &when,
                               int fail = 0)
    {
        auto script = start(args, true,
                            {"CUT_AT=" + std::to_string(at), "CUT_WHEN=" + when,
                             "CUT_FAIL=" + std::to_string(fail)});
        return script->wait(60s);
    }

    // How many steps the last counted run took, and each step's program
    // and last argument.
    int calls() const { return std::stoi("0" + read_file(counter)); }
    std::vector<std::string> steps() const
    {
        std::istringstream log(read_file(counter.string() + ".log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        return lines;
    }
    // The number of the first step after step `after` that ran `program`
    // on a path ending in /name; 0 when there is none.
    int step_of(const std::string &program, const std::string &name, int after = 0) const
    {
        const std::vector<std::string> all = steps();
        const std::string end = "/" + name;
        for (int i = after; i < static_cast<int>(all.size()); ++i)
            if (all[i].rfind(program + " ", 0) == 0 && all[i].size() >= end.size() &&
                all[i].compare(all[i].size() - end.size(), end.size(), end) == 0)
                return i + 1;
        return 0;
    }

    RunResult recover()
    {
        return run_program({"/bin/sh", kScript, "--recover", install.string()}, downloads.string(),
                           {"UPGRADE_RESTART_COMMAND="}, 60s);
    }

    // Each top-level name holds a whole old or a whole new entry; a name
    // the old release has is never empty.
    void expect_whole_names(const std::string &when)
    {
        EXPECT_TRUE(names_whole(snapshot(install), old_tree, new_tree)) << when;
    }

    // Which release the installation is exactly, config.ini and nothing
    // left over included.
    Release release() const
    {
        const Tree now = snapshot(install);
        return now == old_tree ? Release::old : now == new_tree ? Release::neu : Release::neither;
    }

    void expect_one_release(const std::string &when)
    {
        EXPECT_NE(Release::neither, release())
            << when << ": neither release exactly:\n"
            << testing::PrintToString(snapshot(install));
    }
};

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
        expect_whole_names(where);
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
        expect_whole_names(where);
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
    std::mt19937 random(std::random_device{}());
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
        expect_whole_names(where);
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

// ---- What the recovery finds -------------------------------------------

TEST_F(CutOff, RecoveryAloneSaysWhenThereIsNothingToDo)
{
    RunResult r = recover();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("upgrade_install.sh: nothing to recover in " + install.string() + "\n", r.output);
    EXPECT_EQ(old_tree, snapshot(install));
}

TEST_F(CutOff, RecoverySaysWhatItFinished)
{
    ASSERT_EQ(0, run_cut(install_args(), 0, "after"));
    const int cut = step_of("perl", "bin");
    fresh();
    ASSERT_EQ(-SIGKILL, run_cut(install_args(), cut, "after"));
    // Only config.ini says which release is in: still the old one.
    EXPECT_EQ(kConfig, read_file(install / "config.ini"));

    RunResult r = recover();
    EXPECT_EQ("upgrade_install.sh: finished the installation of version 2.0.1 cut off in " +
                  install.string() + "\n",
              r.output);
    EXPECT_EQ(Release::neu, release());
}

// Earlier versions of this script left the old entries they had moved aside,
// and their fresh directories, when they were killed: an old entry whose
// name is empty goes back, and the rest goes.
TEST_F(CutOff, LeftoversOfEarlierScriptsGo)
{
    for (const char *dir : {".upgrade-old.AbC123", ".upgrade-old.AbC123/bin", ".upgrade-new.XyZ789/lib"})
        make_dirs(install / dir);
    fs::rename(install / "bin" / "tool", install / ".upgrade-old.AbC123" / "bin" / "tool");
    fs::remove(install / "bin");
    write_file(install / ".upgrade-old.AbC123" / "tool.sh", "older launcher\n");
    write_file(install / ".upgrade-new.XyZ789" / "lib" / "libtool.so", "new library\n");
    write_file(install / ".upgrade-config.Qw1234", kConfigAt201);

    RunResult r = recover();

    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ(old_tree, snapshot(install)) << "bin back, tool.sh kept, the rest gone";
}

// What stands at the journal's name and was not written by the script is
// not acted on, and never waited on.
struct ForeignJournalCase {
    const char *name;
    void (*plant)(const fs::path &journal);
};

void PrintTo(const ForeignJournalCase &c, std::ostream *os) { *os << c.name; }

const ForeignJournalCase kForeignJournals[] = {
    {"fifo", [](const fs::path &j) { ASSERT_EQ(0, mkfifo(j.c_str(), 0600)); }},
    {"other_text", [](const fs::path &j) { write_file(j, "entry 1 bin\nway rollback\n"); }},
    {"entry_outside",
     [](const fs::path &j) {
         write_file(j, "upgrade_install.sh journal 1\nversion 2.0.1\nstaging .upgrade-new.AbC123\n"
                       "way rollback\nentry 1 ../outside\n");
     }},
    {"fresh_directory_outside",
     [](const fs::path &j) {
         write_file(j, "upgrade_install.sh journal 1\nversion 2.0.1\n"
                       "staging .upgrade-new.AbC123/../../outside\nway rollback\nentry 1 bin\n");
     }},
    {"link_to_a_journal",
     [](const fs::path &j) {
         write_file(j.string() + "-elsewhere", "upgrade_install.sh journal 1\nversion 2.0.1\n"
                                               "staging .upgrade-new.AbC123\nway rollback\nentry 1 bin\n");
         fs::create_symlink(j.string() + "-elsewhere", j);
     }},
};

class ForeignJournal : public CutOff, public testing::WithParamInterface<ForeignJournalCase> {};

TEST_P(ForeignJournal, IsRefusedAndNothingChanges)
{
    const fs::path journal = install / ".upgrade-journal";
    GetParam().plant(journal);
    const Tree before = snapshot(install);

    RunResult r = run_program({"/bin/sh", kScript, kPackage, install.string()}, downloads.string(),
                              {"UPGRADE_RESTART_COMMAND="}, 10s);

    EXPECT_EQ(1, r.status);
    EXPECT_EQ("upgrade_install.sh: cannot recover: " + journal.string() +
                  " is not a journal of this script\n",
              r.errors);
    EXPECT_EQ(before, snapshot(install));
}

INSTANTIATE_TEST_SUITE_P(Journals, ForeignJournal, testing::ValuesIn(kForeignJournals),
                         [](const auto &info) { return std::string(info.param.name); });

// An entry the journal names that is in neither place (the installation
// was changed by hand since the cut): nobody can tell how far it went.
TEST_F(CutOff, RecoveryRefusesAJournalThatNoLongerFits)
{
    ASSERT_EQ(0, run_cut(install_args(), 0, "after"));
    const int cut = step_of("perl", "bin");
    fresh();
    ASSERT_EQ(-SIGKILL, run_cut(install_args(), cut, "after"));
    fs::copy(install / "bin", install / "bin copy", fs::copy_options::recursive);
    fs::remove_all(install / "bin");
    fs::rename(install / "bin copy", install / "bin");
    const Tree before = snapshot(install);

    RunResult r = recover();

    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.errors.find("cannot recover: the new bin that ")) << r.errors;
    EXPECT_EQ(before, snapshot(install));
}

// Without a way to exchange two entries in one step nothing is begun.
TEST_F(CutOff, NoExchangeMeansNothingIsChanged)
{
    const fs::path no_perl = temp / "no perl";
    make_dirs(no_perl);
    write_file(no_perl / "perl", "#!/bin/sh\necho 'Function not implemented' >&2\nexit 2\n");
    fs::permissions(no_perl / "perl", static_cast<fs::perms>(0755));
    const char *path = std::getenv("PATH");

    RunResult r = run_program({"/bin/sh", kScript, kPackage, install.string()}, downloads.string(),
                              {"UPGRADE_RESTART_COMMAND=",
                               "PATH=" + no_perl.string() + ":" + (path ? path : "/usr/bin:/bin")});

    EXPECT_EQ(1, r.status);
    EXPECT_EQ("upgrade_install.sh: cannot exchange entries in one step in " + install.string() +
                  " (Function not implemented); nothing was changed\n",
              r.errors);
    EXPECT_EQ(old_tree, snapshot(install));
}

}  // namespace
