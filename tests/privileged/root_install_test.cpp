// The privileged installer run as root, as pkexec runs it, against a
// root-owned installation that a regular user has tried to turn: each row
// plays one attack for real (a changed package, an old signed document, a
// file of the user's inside the installation, a caller's environment) and
// is refused with nothing installed; the genuine release installs.
#include "bytes.h"
#include "check/expiry.h"
#include "common/settings.h"
#include "process.h"
#include "publish/release_tool.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ctime>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs the installer binary as root against a scratch installation and judges it by exit status,
// printed text and whether the installation's script ran. The fixture lays out version 1.0 and two
// key pairs; document() has the publishing tool sign a release, handover() joins it to the
// package, and install() feeds the result to the installer on standard input. The script leaves a
// file named ran in the installation, and its presence or absence is the evidence the tests share.
// Changes to the installation must be made before the installer is started.
const char kDocumentUrl[] = "https://releases.example/tool/version.json";

// Records how it was run, for the rows that look at it: the caller's
// environment must be gone, root's umask and directory its own.
const char kRecordingScript[] = R"sh(#!/bin/sh
dir=$2
{
  echo "uid $(id -u)"
  echo "umask $(umask)"
  echo "cwd $(pwd)"
  echo "package $1"
  echo "bytes $(wc -c < "$1")"
  env | sort | sed 's/^/env /'
} > "$dir/ran"
)sh";

// The document's byte count is the only thing that marks where it ends: the package follows at
// once, with no separator and no length of its own. A 300-byte document gives the line "document
// 300", and the 301st byte after that line is the package's first.
std::string handover(const std::string &document, const std::string &package)
{
    return "upgrade-handover 1\ndocument " + std::to_string(document.size()) + "\n" + document + package;
}

// The members are public because the table's functions work on the fixture from outside. scratch
// must stay declared first: members are initialised in order of declaration, and inst and keys are
// built from it.
class RootInstall : public testing::Test {
public:
    ScopedTempDir scratch{"root install"};
    fs::path inst = scratch / "opt/tool";
    fs::path keys = scratch / "keys";
    std::string package = make_package(200000);
    uid_t user = 0;

    void SetUp() override
    {
        const passwd *tester = getpwnam("upgrade-tester");
        // GTEST_SKIP returns from SetUp and gtest then leaves the test body out, so no test goes
        // on with user still 0, which would be root itself.
        if (geteuid() != 0 || !tester)
            GTEST_SKIP() << "needs root and the account upgrade-tester (scripts/install-deps makes it)";
        user = tester->pw_uid;
        // Replaces the mode with exactly 0755: the unprivileged account in OnlyRootRunsIt has to
        // pass through here, and nobody but the owner may write.
        fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(inst);
        fs::create_directories(keys);
        // Mode 0705, so that no one but root can write above the installation. The row
        // ADirectoryAboveWritableByOthers adds the write bit to this same directory and is refused
        // for it.
        fs::permissions(scratch / "opt", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        // The installed version the rows are measured against: documents for 0.9 and 1.0 are
        // refused as not newer, and 1.1 is accepted.
        write_file(inst / "config.ini", "qmx_version\n1.0\nqmx_version_end\n");
        write_file(inst / "upgrade_install.sh", kRecordingScript);
        ASSERT_EQ(0, run_program({PUBLISH_BINARY, "keygen", (keys / "release.key").string()}).status);
        ASSERT_EQ(0, run_program({PUBLISH_BINARY, "keygen", (keys / "other.key").string()}).status);
        fs::copy_file(keys / "release.key.pub", inst / "release.pub");
        // Sets 0644 outright, so the starting point does not hang on the umask of whoever runs the
        // tests. The rows then spoil one owner or mode at a time.
        for (const char *name : {"config.ini", "upgrade_install.sh", "release.pub"})
            fs::permissions(inst / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
        // The publishing tool signs this file, while the handover carries the bytes held in
        // memory. The two must be equal for the genuine release to install.
        write_file(keys / "tool-1.1.tgz", package);
    }

    // A document signed with `key` for `version` of the package file, with
    // the extra options given.
    std::string document(const std::string &version, const std::vector<std::string> &options = {},
                         const std::string &key = "release.key")
    {
        std::vector<std::string> argv = {PUBLISH_BINARY, "release"};
        argv.insert(argv.end(), options.begin(), options.end());
        // Only the first option is looked at, so a row that brings its own URL must put
        // --document-url first. Otherwise the default goes in right after "release": the options
        // --withdraw 1.1 become release --document-url URL --withdraw 1.1, followed by the
        // operands.
        if (options.empty() || options[0] != "--document-url")
            argv.insert(argv.begin() + 2, {"--document-url", kDocumentUrl});
        // The literals are wrapped in std::string because the braced list must have a single
        // element type for the loop to compile.
        for (const std::string &arg : {(keys / "tool-1.1.tgz").string(), version,
                                       std::string("https://releases.example/tool/tool-1.1.tgz"),
                                       std::string("a release"), (keys / key).string()})
            argv.push_back(arg);
        RunResult made = run_program(argv);
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot
        // stand in a function that returns a string.
        EXPECT_EQ(0, made.status) << made.errors;
        return made.output;
    }

    // The installer run as pkexec would, on `input`, with `env` added to
    // the caller's environment; its exit status and what it said.
    RunResult install(const std::string &input, const std::string &dir,
                      const std::vector<std::string> &env = {})
    {
        const fs::path file = keys / "handover";
        write_file(file, input);
        // The operand after the -c text becomes $0, so the shell runs the binary with the
        // directory and the URL and reads the handover from $3. Passing them as arguments keeps
        // the space in the scratch path harmless, and exec makes the exit status the installer's
        // own.
        return run_program({"/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" < \"$3\"", ROOT_INSTALL_BINARY, dir,
                            kDocumentUrl, file.string()},
                           "", env);
    }

    bool script_ran() const { return fs::exists(inst / "ran"); }

    // release.pub asking for two of the two keys; its mode as it was.
    void ask_for_both_keys()
    {
        std::string listed = "#!require-document-url\n#!threshold 2\n";
        for (const char *name : {"release.key.pub", "other.key.pub"}) {
            const std::string text = read_file(keys / name);
            // Drops the first line of each public key file, so that both keys stand under the one
            // head written above. Were there no line feed, npos + 1 would wrap to 0 and the whole
            // text would be kept.
            listed += text.substr(text.find('\n') + 1);
        }
        write_file(inst / "release.pub", listed);
    }
};

// The one genuine release run in a spoiled environment. The checks read what the script recorded
// about itself, so a zero status has to be asserted before that record is opened.
TEST_F(RootInstall, TheSignedPackageIsInstalledByTheInstallationsScriptOnRootsOwnCopy)
{
    RunResult r = install(handover(document("1.1"), package), inst.string(),
                          {"LD_PRELOAD=/nonexistent/evil.so", "PATH=" + keys.string() + ":/usr/bin:/bin",
                           "IFS=/", "ENV=" + (keys / "evil").string(), "BASH_ENV=" + (keys / "evil").string(),
                           "UPGRADE_RESTART_COMMAND=/bin/false", "SHELLOPTS=xtrace"});
    ASSERT_EQ(0, r.status) << r.output << r.errors;
    EXPECT_NE(std::string::npos, r.output.find("upgrade-root-install: authorized\n")) << r.output;
    const std::string ran = read_file(inst / "ran");
    EXPECT_NE(std::string::npos, ran.find("uid 0\n")) << ran;
    EXPECT_NE(std::string::npos, ran.find("umask 0022\n")) << ran;
    EXPECT_NE(std::string::npos, ran.find("cwd /var/tmp/upgrade-root-")) << ran;
    // A relative name, which together with the recorded working directory shows that the script
    // was given a copy there and not the file under keys.
    EXPECT_NE(std::string::npos, ran.find("package ./tool-1.1.tgz\n")) << ran;
    EXPECT_NE(std::string::npos, ran.find("bytes " + std::to_string(package.size()) + "\n")) << ran;
    // Only what the installer set (and what sh adds of its own) reaches root's shell.
    std::vector<std::string> env;
    // Takes the text between "env " and the next equals sign. For "env UPGRADE_VERSION=1.1" the
    // sign is 19 characters past at, less 4 leaves the 15 of the name.
    for (size_t at = ran.find("env "); at != std::string::npos; at = ran.find("env ", at + 1))
        env.push_back(ran.substr(at + 4, ran.find('=', at) - at - 4));
    // The whole list is compared, so one extra variable fails as surely as a missing one. The
    // names come in order because the script sorts them.
    EXPECT_EQ((std::vector<std::string>{"HOME", "LC_ALL", "PATH", "PWD", "UPGRADE_VERSION"}), env) << ran;
    EXPECT_NE(std::string::npos, ran.find("env PATH=/usr/sbin:/usr/bin:/sbin:/bin\n")) << ran;
    EXPECT_NE(std::string::npos, ran.find("env UPGRADE_VERSION=1.1\n")) << ran;
    // Its own directory went with the run.
    const std::string cwd = ran.substr(ran.find("cwd ") + 4, ran.find('\n', ran.find("cwd ")) - ran.find("cwd ") - 4);
    EXPECT_FALSE(fs::exists(cwd)) << cwd;
}

// What a user who may not write the installation can still try. Each is
// refused before the installation's script runs.
struct Attack {
    // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    // Called after change, so it sees the installation as the row left it.
    std::function<std::string(RootInstall &)> input;   // the handover
    // An empty function means the installation stays as SetUp made it.
    std::function<void(RootInstall &)> change = {};     // done to the installation first
    // In these rows 2 means the installation or its path was refused, 3 the handover or its
    // document, and 4 the package bytes.
    int status;
    // Looked for anywhere in the output; an empty string matches whatever was said, leaving the
    // status to decide.
    const char *said;
    std::function<std::string(RootInstall &)> dir = {};  // the directory named; the installation's by default
};

// lchown changes a symbolic link itself and not what it points to, which the row with the user's
// link depends on. A group of -1 leaves the group alone. A failed assertion leaves only this
// function, so the caller carries on.
void chown_to(const fs::path &path, uid_t uid)
{
    ASSERT_EQ(0, lchown(path.c_str(), uid, static_cast<gid_t>(-1))) << path;
}

// The table is built before any fixture exists, so each function is handed the running test's
// fixture and captures nothing. Each row gets a fresh installation from SetUp, and its change
// cannot reach another row.
const Attack kAttacks[] = {
    {"PackageSwappedAfterTheUpdaterCheckedIt",
     [](RootInstall &t) { return handover(t.document("1.1"), with_flipped_byte(t.package)); }, {}, 4,
     "the package is not the one the document signs"},
    {"PackageLongerThanSigned",
     [](RootInstall &t) { return handover(t.document("1.1"), t.package + "more"); }, {}, 4,
     "the package is larger than its signed size"},
    {"PackageShorterThanSigned",
     [](RootInstall &t) { return handover(t.document("1.1"), t.package.substr(1)); }, {}, 4,
     "the package is shorter than its signed size"},
    {"AnOlderSignedDocumentReplayed",
     [](RootInstall &t) { return handover(t.document("0.9"), t.package); }, {}, 3,
     "the document offers 0.9, which is not newer than the installed 1.0"},
    {"TheInstalledReleaseReplayed",
     [](RootInstall &t) { return handover(t.document("1.0"), t.package); }, {}, 3, "not newer than the installed 1.0"},
    // The window never offers it; nor may a user who hands it on by hand.
    {"AReleaseItsPublisherWithdrew",
     [](RootInstall &t) { return handover(t.document("1.1", {"--withdraw", "1.1"}), t.package); }, {}, 3,
     "the document withdraws the version it offers, 1.1"},
    // Root's installation asks for two keys: one stolen key is not enough,
    // for this release or for one that would bring a release.pub of its own.
    {"SignedByOneOfTheTwoKeysAskedFor",
     [](RootInstall &t) { return handover(t.document("1.1"), t.package); },
     [](RootInstall &t) { t.ask_for_both_keys(); }, 3,
     "version json is signed by 1 of the 2 keys release.pub asks for"},
    {"SignedWithAnotherKey",
     [](RootInstall &t) { return handover(t.document("1.1", {}, "other.key"), t.package); }, {}, 3,
     "signature"},
    {"PublishedForAnotherUrl",
     [](RootInstall &t) {
         // The option stands first so that document() does not add the default URL beside it.
         return handover(t.document("1.1", {"--document-url", "https://elsewhere.example/version.json"}), t.package);
     },
     {}, 3, "is published for https://elsewhere.example/version.json"},
    {"Expired",
     [](RootInstall &t) {
         // The publisher refuses an expiry that has passed by its clock, so
         // its clock stands before it.
         settings_scope keep;
         const char expires[] = "2001-01-01T00:00:00Z";
         time_t when = 0;
         EXPECT_TRUE(parse_expiry(expires, &when));
         // One minute before the expiry, 2000-12-31T23:59:00Z. The setting belongs to this
         // process, so the document is made by a direct call and not through PUBLISH_BINARY; the
         // installer runs as a process apart.
         settings.fixed_time = when - 60;
         std::string signed_document = make_release_document(
             (t.keys / "tool-1.1.tgz").string(), "1.1", "https://releases.example/tool/tool-1.1.tgz", "a release",
             read_file(t.keys / "release.key"), expires, kDocumentUrl);
         EXPECT_NE("", signed_document);
         return handover(signed_document, t.package);
     },
     {}, 3, "expired"},
    {"NotAHandover", [](RootInstall &) { return std::string("#!/bin/sh\nid\n"); }, {}, 3, "not a handover"},
    {"ScriptTheUserCanWrite", [](RootInstall &t) { return handover(t.document("1.1"), t.package); },
     [](RootInstall &t) { chown_to(t.inst / "upgrade_install.sh", t.user); }, 2, "upgrade_install.sh"},
    {"ScriptWritableByAll", [](RootInstall &t) { return handover(t.document("1.1"), t.package); },
     [](RootInstall &t) { fs::permissions(t.inst / "upgrade_install.sh", fs::perms::others_write, fs::perm_options::add); },
     2, "upgrade_install.sh"},
    {"KeyTheUserCanWrite", [](RootInstall &t) { return handover(t.document("1.1"), t.package); },
     [](RootInstall &t) { chown_to(t.inst / "release.pub", t.user); }, 2, "release.pub"},
    {"NoReleaseKey", [](RootInstall &t) { return handover(t.document("1.1"), t.package); },
     [](RootInstall &t) { fs::remove(t.inst / "release.pub"); }, 2, "it has no release.pub"},
    {"ConfigTheUserCanWrite", [](RootInstall &t) { return handover(t.document("1.1"), t.package); },
     [](RootInstall &t) { chown_to(t.inst / "config.ini", t.user); }, 2, "config.ini"},
    {"EngineTheUserCanWrite", [](RootInstall &t) { return handover(t.document("1.1"), t.package); },
     [](RootInstall &t) {
         // SetUp makes no such file and the genuine release installs without it, so the row has to
         // create one before giving it away.
         write_file(t.inst / "upgrade_install_engine.sh", "id\n");
         chown_to(t.inst / "upgrade_install_engine.sh", t.user);
     },
     2, "upgrade_install_engine.sh"},
    {"ADirectoryAboveWritableByOthers", [](RootInstall &t) { return handover(t.document("1.1"), t.package); },
     [](RootInstall &t) { fs::permissions(t.scratch / "opt", fs::perms::others_write, fs::perm_options::add); }, 2,
     "can be changed by other users"},
    {"TheUsersLinkToTheInstallation", [](RootInstall &t) { return handover(t.document("1.1"), t.package); },
     [](RootInstall &t) {
         fs::create_directory_symlink(t.inst, t.scratch / "link");
         chown_to(t.scratch / "link", t.user);
     },
     2, "", [](RootInstall &t) { return (t.scratch / "link").string(); }},
    {"AnotherInstallationNamed",
     [](RootInstall &t) { return handover(t.document("1.1"), t.package); },
     [](RootInstall &t) {
         // A second installation with the same version and script but the other key. The document
         // signed with release.key fails there, which shows that the key is taken from the
         // directory named.
         fs::create_directories(t.scratch / "opt/other");
         for (const char *name : {"config.ini", "upgrade_install.sh"})
             fs::copy_file(t.inst / name, t.scratch / "opt/other" / name);
         fs::copy_file(t.keys / "other.key.pub", t.scratch / "opt/other/release.pub");
     },
     3, "signature", [](RootInstall &t) { return (t.scratch / "opt/other").string(); }},
    {"ADirectoryThatIsNoInstallation", [](RootInstall &t) { return handover(t.document("1.1"), t.package); }, {}, 2,
     "config.ini", [](RootInstall &) { return std::string("/etc"); }},
    {"ARelativeDirectory", [](RootInstall &t) { return handover(t.document("1.1"), t.package); }, {}, 2,
     "absolute path", [](RootInstall &) { return std::string("opt/tool"); }},
};

// gtest finds this by argument-dependent lookup, so it must stay in Attack's namespace; without it
// a failing row would be printed as raw bytes.
void PrintTo(const Attack &attack, std::ostream *out)
{
    *out << attack.name;
}

class RootInstallRefuses : public RootInstall, public testing::WithParamInterface<Attack> {};

TEST_P(RootInstallRefuses, WithNothingInstalled)
{
    RootInstall &t = *this;
    const Attack &attack = GetParam();
    if (attack.change)
        attack.change(t);
    // Read after the row's change and before the run, so the comparison at the end shows only what
    // the installer did.
    const std::string config = read_file(t.inst / "config.ini");
    // C++ does not fix which of input and dir is called first, so neither may rely on the other's
    // effects.
    RunResult r = t.install(attack.input(t), attack.dir ? attack.dir(t) : t.inst.string());
    EXPECT_EQ(attack.status, r.status) << r.output << r.errors;
    EXPECT_NE(std::string::npos, r.output.find(attack.said)) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(": not installed.\n")) << r.output;
    EXPECT_FALSE(t.script_ran()) << read_file(t.inst / "ran");
    // Matters for the row that names the second installation; elsewhere that directory does not
    // exist and the check holds by itself.
    EXPECT_FALSE(fs::exists(t.scratch / "opt/other/ran"));
    EXPECT_EQ(config, read_file(t.inst / "config.ini"));
}

INSTANTIATE_TEST_SUITE_P(Attacks, RootInstallRefuses, testing::ValuesIn(kAttacks),
                         [](const testing::TestParamInfo<Attack> &info) { return std::string(info.param.name); });

// The counterpart of the row signed by one key: the second signature is added to the file in
// place, so the document is read back from disk before it is handed over.
TEST_F(RootInstall, TwoKeysOnTwoMachinesMeetTheThreshold)
{
    ask_for_both_keys();
    write_file(keys / "version.json", document("1.1"));
    RunResult sign = run_program({PUBLISH_BINARY, "sign", (keys / "version.json").string(), (keys / "other.key").string()});
    ASSERT_EQ(0, sign.status) << sign.errors;
    RunResult r = install(handover(read_file(keys / "version.json"), package), inst.string());
    ASSERT_EQ(0, r.status) << r.output << r.errors;
    EXPECT_TRUE(script_ran());
}

TEST_F(RootInstall, OnlyRootRunsIt)
{
    const std::string input = handover(document("1.1"), package);
    write_file(keys / "handover", input);
    fs::permissions(keys / "handover", fs::perms::others_read, fs::perm_options::add);
    fs::permissions(keys, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    // A copy the user can reach: the build tree may lie where only root can.
    fs::copy_file(ROOT_INSTALL_BINARY, keys / "upgrade-root-install");
    // Drops the user, the group and the supplementary groups before the shell starts, which is why
    // install() cannot be used here. The handover is opened by the unprivileged shell, hence the
    // read permissions added above.
    RunResult r = run_program({"/usr/bin/setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                               "--clear-groups", "/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" < \"$3\"",
                               (keys / "upgrade-root-install").string(), inst.string(), kDocumentUrl,
                               (keys / "handover").string()});
    EXPECT_EQ(1, r.status) << r.output << r.errors;
    EXPECT_NE(std::string::npos, r.output.find("it must run as root, through pkexec")) << r.output;
    EXPECT_FALSE(script_ran());
}

}  // namespace
