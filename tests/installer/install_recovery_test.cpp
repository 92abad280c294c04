// What the sample install script's recovery finds and does: a cut-off
// installation finished, leftovers of earlier versions of the script
// cleared, and a journal it did not write, or that no longer fits the
// installation, refused with nothing changed.
#include "cut_off_install.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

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
