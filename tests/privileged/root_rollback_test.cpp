// The privileged installer's --rollback run as root, as pkexec runs it, on
// a root-owned installation: it goes back only on the publisher's signed
// word that the installed version is bad, to a kept installation it does
// not call bad too. Each refusal is an attack played for real, and leaves
// the script unrun.
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs the installer with --rollback as root on a scratch installation at 1.1 that keeps 1.0, and
// checks the status, the message and whether the script ran. document() has a release 1.2 signed
// that withdraws the versions given, handover() frames it, and roll_back() feeds it to the
// installer. One test shows the rollback that succeeds; the table's rows each depart from it and
// must leave no ran file. Whatever a row does to the installation has to be done before
// roll_back() starts the installer.
const char kDocumentUrl[] = "https://releases.example/tool/version.json";

// Records how it was run: its user and arguments.
const char kRecordingScript[] = R"sh(#!/bin/sh
echo "uid $(id -u) args $*" > "$2/ran"
)sh";

// A rollback takes a document alone, so after is empty by default; the row that fills it is
// refused for the surplus bytes. The count covers the document only.
std::string handover(const std::string &document, const std::string &after = "")
{
    return "upgrade-handover 1\ndocument " + std::to_string(document.size()) + "\n" + document + after;
}

class RootRollback : public testing::Test {
public:
    ScopedTempDir scratch{"root rollback"};
    fs::path inst = scratch / "opt/tool";
    fs::path keys = scratch / "keys";
    uid_t user = 0;

    void SetUp() override
    {
        const passwd *tester = getpwnam("upgrade-tester");
        if (geteuid() != 0 || !tester)
            GTEST_SKIP() << "needs root and the account upgrade-tester (scripts/install-deps makes it)";
        user = tester->pw_uid;
        // chmod is not narrowed by the umask, so the mode is exactly 0755.
        chmod(scratch.path().c_str(), 0755);
        fs::create_directories(inst);
        fs::create_directories(keys);
        chmod((scratch / "opt").c_str(), 0755);
        write_file(inst / "config.ini", "qmx_version\n1.1\nqmx_version_end\n");
        write_file(inst / "upgrade_install.sh", kRecordingScript);
        ASSERT_EQ(0, run_program({PUBLISH_BINARY, "keygen", (keys / "release.key").string()}).status);
        ASSERT_EQ(0, run_program({PUBLISH_BINARY, "keygen", (keys / "other.key").string()}).status);
        fs::copy_file(keys / "release.key.pub", inst / "release.pub");
        for (const char *name : {"config.ini", "upgrade_install.sh", "release.pub"})
            chmod((inst / name).c_str(), 0644);
        // Needed only so that the publishing tool has a package to sign; its bytes are never
        // handed to the installer.
        write_file(keys / "tool-1.2.tgz", std::string(5000, 'p'));
        keep_previous("1.0");
    }

    // Lays out what a rollback needs: the version on a line of its own and a release directory
    // beside it, both root's and writable by root alone. The directory can stay empty because the
    // recording script restores nothing.
    void keep_previous(const std::string &version)
    {
        fs::create_directories(inst / ".upgrade-previous/release");
        chmod((inst / ".upgrade-previous").c_str(), 0755);
        chmod((inst / ".upgrade-previous/release").c_str(), 0700);
        write_file(inst / ".upgrade-previous/version", version + "\n");
        chmod((inst / ".upgrade-previous/version").c_str(), 0644);
    }

    // A document for 1.2 signed with `key`, withdrawing `withdrawn`.
    std::string document(const std::vector<std::string> &withdrawn, const std::string &key = "release.key")
    {
        std::vector<std::string> argv = {PUBLISH_BINARY, "release", "--document-url", kDocumentUrl};
        // Adds one --withdraw pair for each version; an empty list adds no option at all.
        for (const std::string &version : withdrawn)
            argv.insert(argv.end(), {"--withdraw", version});
        argv.insert(argv.end(), {(keys / "tool-1.2.tgz").string(), "1.2", "https://releases.example/tool/tool-1.2.tgz",
                                 "a release", (keys / key).string()});
        RunResult made = run_program(argv);
        EXPECT_EQ(0, made.status) << made.errors;
        return made.output;
    }

    RunResult roll_back(const std::string &input)
    {
        const fs::path file = keys / "handover";
        write_file(file, input);
        return run_program({"/bin/sh", "-c", "exec \"$0\" --rollback \"$1\" \"$2\" < \"$3\"", ROOT_INSTALL_BINARY,
                            inst.string(), kDocumentUrl, file.string()});
    }
};

TEST_F(RootRollback, ASignedWithdrawalOfTheInstalledVersionGoesBackToTheKeptOne)
{
    RunResult r = roll_back(handover(document({"1.1"})));
    ASSERT_EQ(0, r.status) << r.output << r.errors;
    EXPECT_NE(std::string::npos, r.output.find("upgrade-root-install: rolling " + inst.string() + " back to 1.0.\n"))
        << r.output;
    // Compared as a whole, so the script must have run once as root with these two arguments and
    // no more. The directory is the second one, which is where the script writes its record.
    EXPECT_EQ("uid 0 args --rollback " + inst.string() + "\n", read_file(inst / "ran"));
}

struct RefusedCase {
    const char *name;
    // Makes the row's change to the installation and returns the handover, in that order, so one
    // function serves for both.
    std::function<std::string(RootRollback &)> arrange;  // the handover
    // Here 3 means the handover or its document was refused, and 7 that there is no kept
    // installation fit to go back to.
    int status;
    // Part of the expected output, not necessarily a full line.
    std::string line;
};

// Gives gtest the row's name to print in place of the struct's raw bytes.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class RootRollbackRefused : public RootRollback, public testing::WithParamInterface<RefusedCase> {};

const RefusedCase kRefused[] = {
    {"installed_not_withdrawn", [](RootRollback &t) { return handover(t.document({"0.9"})); }, 3,
     "the document does not withdraw the installed version 1.1"},
    {"no_withdrawn_list", [](RootRollback &t) { return handover(t.document({})); }, 3,
     "the document does not withdraw the installed version 1.1"},
    {"withdrawn_added_outside_the_signature",
     [](RootRollback &t) {
         std::string text = t.document({});
         // Puts the member right after the opening brace, with a comma before the one that was
         // first, so the JSON stays well formed. The length is counted afterwards in handover(),
         // so the refusal comes from the signature and not from the framing.
         text.insert(text.find('{') + 1, R"("withdrawn": ["1.1"],)");
         return handover(text);
     },
     3, "version json \"withdrawn\" is not covered by \"members-signature\""},
    {"signed_with_another_key", [](RootRollback &t) { return handover(t.document({"1.1"}, "other.key")); }, 3,
     "signature"},
    {"a_package_after_the_document", [](RootRollback &t) { return handover(t.document({"1.1"}), "package"); }, 3,
     "more than the document was handed over"},
    {"nothing_kept",
     [](RootRollback &t) {
         fs::remove_all(t.inst / ".upgrade-previous");
         return handover(t.document({"1.1"}));
     },
     7, "no previous installation is kept"},
    {"kept_withdrawn_too", [](RootRollback &t) { return handover(t.document({"1.1", "1.0"})); }, 7,
     "the previous installation kept, 1.0, is withdrawn too"},
    {"kept_version_the_users",
     [](RootRollback &t) {
         EXPECT_EQ(0, chown((t.inst / ".upgrade-previous/version").c_str(), t.user, t.user));
         return handover(t.document({"1.1"}));
     },
     7, "no previous installation is kept"},
    {"kept_release_the_users",
     [](RootRollback &t) {
         // Only the directory changes hands while the version file stays root's, so the owner of
         // each is shown to matter on its own.
         EXPECT_EQ(0, chown((t.inst / ".upgrade-previous/release").c_str(), t.user, t.user));
         return handover(t.document({"1.1"}));
     },
     7, "no previous installation is kept"},
    {"kept_version_group_writable",
     [](RootRollback &t) {
         // Root still owns the file; the group's write bit alone is enough for the kept
         // installation not to count.
         chmod((t.inst / ".upgrade-previous/version").c_str(), 0664);
         return handover(t.document({"1.1"}));
     },
     7, "no previous installation is kept"},
};

TEST_P(RootRollbackRefused, NothingRuns)
{
    // The argument is evaluated before roll_back() is entered, so the row's change is in place
    // when the installer starts.
    RunResult r = roll_back(GetParam().arrange(*this));
    EXPECT_EQ(GetParam().status, r.status) << r.output << r.errors;
    EXPECT_NE(std::string::npos, r.output.find(GetParam().line)) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(": not rolled back.\n")) << r.output;
    EXPECT_FALSE(fs::exists(inst / "ran"));
}

INSTANTIATE_TEST_SUITE_P(Attacks, RootRollbackRefused, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

}  // namespace
