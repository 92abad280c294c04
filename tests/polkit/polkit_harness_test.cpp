// The ground the privileged installer's tests stand on, proven with pkexec
// itself: run through with_polkit.sh, the account polkit_user() may start
// the installed upgrade-root-install as root as the answer file says, and
// only then. The installer is run without arguments, which it refuses
// (status 1, a usage line) only once it runs.
#include "polkit_session.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class PolkitHarness : public testing::Test {
protected:
    void SetUp() override
    {
        if (const char *why = polkit_skip_reason())
            GTEST_SKIP() << why;
    }

    static RunResult pkexec_installer()
    {
        return run_program(as_polkit_user({"/usr/bin/pkexec", polkit_installer().string()}));
    }
};

TEST_F(PolkitHarness, TheInstallerIsRootsAloneAndTheActionNamesIt)
{
    for (const fs::path &path : {polkit_test_prefix(), polkit_installer().parent_path(), polkit_installer()}) {
        struct stat st {};
        ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
        EXPECT_EQ(0u, st.st_uid) << path;
        EXPECT_EQ(0u, st.st_mode & 022) << path << " is writable by group or others";
    }
    const std::string policy =
        read_file(polkit_test_prefix() / "share/polkit-1/actions/org.upgrade.root-install.policy");
    EXPECT_NE(std::string::npos, policy.find(">" + polkit_installer().string() + "</annotate>")) << policy;
}

TEST_F(PolkitHarness, YesRunsTheInstallerAsRoot)
{
    ASSERT_TRUE(set_polkit_answer("yes"));
    RunResult run = pkexec_installer();
    EXPECT_EQ(1, run.status) << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find("usage")) << run.errors;
    EXPECT_EQ(std::string::npos, run.errors.find("Error executing command")) << run.errors;
}

TEST_F(PolkitHarness, NoIsRefused)
{
    ASSERT_TRUE(set_polkit_answer("no"));
    RunResult run = pkexec_installer();
    EXPECT_EQ(127, run.status) << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find("Not authorized")) << run.errors;
    EXPECT_EQ(std::string::npos, run.errors.find("usage")) << run.errors;
}

// Authentication is needed and no agent runs: pkexec cannot ask anyone.
TEST_F(PolkitHarness, AnAnswerThatNeedsAnAgentFails)
{
    ASSERT_TRUE(set_polkit_answer("agent"));
    RunResult run = pkexec_installer();
    EXPECT_EQ(127, run.status) << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find("authentication agent")) << run.errors;
    EXPECT_EQ(std::string::npos, run.errors.find("usage")) << run.errors;
}

}  // namespace
