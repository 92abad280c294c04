// Withdrawn releases: the document's "withdrawn" list as each kind of
// installation reads it, the previous installation the install script
// keeps as the updater trusts it, and the way the window offers.
#include "check/version_document.h"
#include "check/withdrawn.h"
#include "publish/release_tool.h"
#include "release_keys.h"
#include "temp_dir.h"
#include "upgrade/withdrawn_offer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>

namespace fs = std::filesystem;

namespace {

// One pair for the whole program, made on first use: release() signs with its private half and
// read() verifies with its public half, so a second pair would get every signature refused.
const KeyPair &keys()
{
    static const KeyPair pair = make_keys();
    return pair;
}

// Goes both into the signed request and into the reader's rules, so the address gives neither side
// a reason to differ.
const char kDocumentUrl[] = "https://h/stable/version.json";

class WithdrawnDocument : public testing::Test {
protected:
    ScopedTempDir dir{"withdrawn document"};
    // Built from dir, so it must stay declared after it.
    std::string package = (dir / "app-1.3.tar").string();

    void SetUp() override { write_file(package, std::string(3000, 'p')); }

    // The release 1.3 signed with `members` under "members-signature".
    std::string release(std::vector<release_member> members)
    {
        // Member values are raw JSON text, put in by the caller. A failure is only an EXPECT,
        // since a function that returns a value cannot use ASSERT; the document is then returned
        // as it stands.
        release_request request{package, "1.3", "http://h/pkg/app-1.3.tar", "fixes", keys().private_pem};
        request.document_url = kDocumentUrl;
        request.members = std::move(members);
        release_files files;
        EXPECT_TRUE(prepare_release(request, &files));
        return files.document;
    }

    // Without keys the rules hold an empty key list, which stands for an installation that cannot
    // verify any signature.
    static std::variant<version_offer, refusal> read(const std::string &text, bool under_keys)
    {
        document_rules rules{under_keys ? std::vector<std::string>{keys().public_b64} : std::vector<std::string>{},
                             kDocumentUrl};
        return read_version_offer(text.c_str(), rules);
    }
};

TEST_F(WithdrawnDocument, ASignedListIsReadUnderKeys)
{
    auto offer = read(release({{"withdrawn", R"(["1.2", "1.1"])"}}), true);
    // The refusal is only fetched when the assertion fails, and then the variant does hold one.
    ASSERT_TRUE(std::holds_alternative<version_offer>(offer)) << std::get<refusal>(offer).line;
    // Compared in order: the list comes back as it was written, not sorted.
    EXPECT_EQ((std::vector<std::string>{"1.2", "1.1"}), std::get<version_offer>(offer).facts.withdrawn);
}

// An attacker in the middle adds a list, or one of another spelling, to a
// document signed without one: under keys it is refused, not ignored, for
// the publisher's word on a bad release must never be mistaken for none.
TEST_F(WithdrawnDocument, AListOutsideTheSignatureIsRefusedUnderKeys)
{
    // The second spelling shows that a change of case does not slip past the check; the message
    // names "withdrawn" for both.
    for (const char *member : {R"("withdrawn": ["1.2"])", R"("Withdrawn": ["1.2"])"}) {
        SCOPED_TRACE(member);
        std::string text = release({});
        // Goes right after the opening brace with a comma behind it, so the text stays valid JSON
        // and the signed members keep their bytes.
        text.insert(text.find('{') + 1, std::string(member) + ",");
        auto offer = read(text, true);
        ASSERT_TRUE(std::holds_alternative<refusal>(offer));
        EXPECT_EQ("signature refused", std::get<refusal>(offer).words);
        EXPECT_EQ("version json \"withdrawn\" is not covered by \"members-signature\".\n",
                  std::get<refusal>(offer).line);
    }
}

TEST_F(WithdrawnDocument, WithoutKeysNoListWithdrawsAnything)
{
    // The list is properly signed here; only the reader lacks a key. The offer itself still
    // stands, with an empty list and a notice saying why.
    std::string text = release({{"withdrawn", R"(["1.2"])"}});
    auto offer = read(text, false);
    ASSERT_TRUE(std::holds_alternative<version_offer>(offer));
    EXPECT_TRUE(std::get<version_offer>(offer).facts.withdrawn.empty());
    EXPECT_EQ("version json \"withdrawn\" ignored: no release key here to verify it by.\n",
              std::get<version_offer>(offer).notice);
}

// A list signed as it stands, but no list of versions: the publisher's
// tool never writes one, and no updater could act on it.
TEST_F(WithdrawnDocument, AMalformedSignedListIsRefused)
{
    // The loop runs from 0 to 64 inclusive, giving 65 versions, "1.0" to "1.64": one more than the
    // limit.
    std::string many = "[";
    for (int i = 0; i <= 64; ++i)
        many += (i ? ",\"1." : "\"1.") + std::to_string(i) + "\"";
    many += "]";
    // Each case breaks one rule. "1.2.3.4.5.6.7.8.9" has 17 characters against the 15 allowed, and
    // the \t is a JSON escape that becomes an unprintable tab once parsed.
    const std::pair<std::string, std::string> cases[] = {
        {R"("1.2")", "is not an array of versions"},
        {R"([1])", "holds an item that is no version of at most 15 printable bytes"},
        {R"([""])", "holds an item that is no version of at most 15 printable bytes"},
        {R"(["1.2\t"])", "holds an item that is no version of at most 15 printable bytes"},
        {R"(["1.2.3.4.5.6.7.8.9"])", "holds an item that is no version of at most 15 printable bytes"},
        {many, "names more than 64 versions"},
    };
    for (const auto &[json, why] : cases) {
        SCOPED_TRACE(json);
        // Signed with the right key, so the refusal can only come from the form of the list.
        auto offer = read(release({{"withdrawn", json}}), true);
        ASSERT_TRUE(std::holds_alternative<refusal>(offer));
        EXPECT_EQ("version json \"withdrawn\" " + why + ".\n", std::get<refusal>(offer).line);
    }
}

// ---------------------------------------------------------------------------
// the kept previous installation

class KeptPrevious : public testing::Test {
protected:
    ScopedTempDir dir{"kept previous"};
    // The three paths build on one another and on dir, so their order of declaration matters.
    fs::path kept = dir / ".upgrade-previous";
    fs::path version = kept / "version";
    fs::path release = kept / "release";

    void SetUp() override { make_kept(); }
    void make_kept()
    {
        // Creates kept on the way to release. The modes are set afterwards by chmod, which the
        // umask does not touch.
        fs::create_directories(release);
        chmod(kept.c_str(), 0755);
        chmod(release.c_str(), 0700);
    }
    void write_version(const std::string &text, mode_t mode = 0644)
    {
        write_file(version, text);
        // Set explicitly because a umask of 022 would turn a wanted 0664 into 0644, and the
        // group-writable case would then test nothing.
        chmod(version.c_str(), mode);
    }
    // Takes the installation's folder, not the kept one inside it.
    std::optional<std::string> found() const { return kept_previous_version(dir.path().c_str()); }
};

// 0 means there is no such account. That is also root's uid, so callers must rule it out before
// they hand files to the tester.
uid_t tester_uid()
{
    const passwd *pw = getpwnam("upgrade-tester");
    return pw ? pw->pw_uid : 0;
}

TEST_F(KeptPrevious, AOneLineVersionOfTheOwnersIsKept)
{
    write_version("1.1\n");
    EXPECT_EQ("1.1", found().value_or("(none)"));
    // The longest the install script writes, of every byte it allows.
    write_version("1.0+b~2_x-AZ.9\n");
    // 14 characters, 15 bytes with the line end. The 15 characters of "1.2.3-beta.1234" are
    // refused further down.
    EXPECT_EQ("1.0+b~2_x-AZ.9", found().value_or("(none)"));
}

TEST_F(KeptPrevious, NoFolderIsNothingKept)
{
    fs::remove_all(kept);
    EXPECT_FALSE(found());
}

TEST_F(KeptPrevious, TextThatIsNoVersionIsNothingKept)
{
    // The last three are versions the install script would refuse to go
    // back to: a window offering them would end the host tool for nothing.
    for (const char *text : {"", "\n", "1.1", "1.1\n1.0\n", "1.\x01\n", "1.2.3.4.5.6.7.8.9\n", "1.2 beta\n",
                             "1.2/3\n", "1.2.3-beta.1234\n"}) {
        // "1.1" fails here only for want of its line end, since "1.1\n" is accepted above. A
        // second line, a control byte, a space or a slash also makes the text no version.
        SCOPED_TRACE(text);
        write_version(text);
        EXPECT_FALSE(found());
    }
}

// Each is planted for real, as another user or a careless umask would
// leave it: none is read as a version.
TEST_F(KeptPrevious, AFileThatCannotBeTrustedIsNothingKept)
{
    const uid_t tester = tester_uid();
    ASSERT_NE(0u, tester) << "the account upgrade-tester is missing";
    const fs::path elsewhere = dir / "elsewhere";
    // Holds a perfectly good version, so the link case is refused for being a link and not for its
    // text.
    write_file(elsewhere, "1.1\n");
    struct Plant {
        const char *name;
        // Run on a freshly made layout. The lambdas capture by reference, so they are only valid
        // while this test's locals live.
        std::function<void()> plant;
    };
    // The fifo has no writer, so a plain blocking open of it for reading would hang the test
    // instead of failing it.
    const Plant plants[] = {
        {"link", [&] { fs::create_symlink(elsewhere, version); }},
        {"fifo", [&] { ASSERT_EQ(0, mkfifo(version.c_str(), 0644)); }},
        {"another_users", [&] {
             write_version("1.1\n");
             ASSERT_EQ(0, chown(version.c_str(), tester, tester));
         }},
        {"group_writable", [&] { write_version("1.1\n", 0664); }},
        {"others_writable", [&] { write_version("1.1\n", 0646); }},
        {"folder_group_writable", [&] {
             write_version("1.1\n");
             // The version file itself stays 0644, but write access to its folder is enough to
             // replace it.
             chmod(kept.c_str(), 0775);
         }},
        {"folder_another_users", [&] {
             write_version("1.1\n");
             ASSERT_EQ(0, chown(kept.c_str(), tester, tester));
         }},
        {"folder_a_link", [&] {
             const fs::path real = dir / "real";
             fs::create_directories(real);
             write_file(real / "version", "1.1\n");
             // The real folder has to go first, or its name would not be free for the link.
             fs::remove_all(kept);
             fs::create_directory_symlink(real, kept);
         }},
        {"a_directory", [&] { fs::create_directories(version); }},
        // The release itself is what a rollback swaps in: the script refuses
        // one it cannot trust, after the host tool would have been ended.
        {"release_missing", [&] {
             write_version("1.1\n");
             // Works without remove_all because make_kept() leaves the release folder empty.
             fs::remove(release);
         }},
        {"release_a_file", [&] {
             write_version("1.1\n");
             fs::remove(release);
             write_file(release, "");
         }},
        {"release_a_link", [&] {
             write_version("1.1\n");
             fs::remove(release);
             // Points at a folder that exists, so following the link would find a directory; only
             // looking at the link itself tells the difference.
             fs::create_directory_symlink(dir.path(), release);
         }},
        {"release_group_writable", [&] {
             write_version("1.1\n");
             chmod(release.c_str(), 0770);
         }},
        {"release_another_users", [&] {
             write_version("1.1\n");
             ASSERT_EQ(0, chown(release.c_str(), tester, tester));
         }},
    };
    for (const Plant &p : plants) {
        SCOPED_TRACE(p.name);
        // Every plant starts from a sound layout. remove_all deletes a link and not what it points
        // to, which matters after the release link to dir itself.
        fs::remove_all(kept);
        make_kept();
        // A failed ASSERT in a plant leaves only its lambda; the failure is recorded and the loop
        // goes on.
        p.plant();
        EXPECT_FALSE(found());
    }
}

// Root keeps root's installation's release 0700: the user's window, which
// offers the way back, must still see it there.
TEST_F(KeptPrevious, RootsKeptReleaseIsSeenByItsUsers)
{
    const uid_t tester = tester_uid();
    ASSERT_NE(0u, tester) << "the account upgrade-tester is missing";
    ASSERT_EQ(0u, geteuid()) << "needs root, to lay out root's installation";
    // The tester must be able to pass through this folder to reach the kept one.
    chmod(dir.path().c_str(), 0755);
    write_version("1.1\n");
    // Giving up root cannot be undone, so a child does it and the test program keeps its own
    // rights for cleaning up.
    const pid_t child = fork();
    ASSERT_LE(0, child);
    if (child == 0) {
        // Group before user: once the uid is given up, the process may no longer change its group.
        if (setresgid(tester, tester, tester) != 0 || setresuid(tester, tester, tester) != 0)
            _exit(2);
        // _exit skips destructors, so the child does not delete the folder its parent still uses.
        // 0 means the version was found, 1 that it was not, 2 that the switch of user failed.
        _exit(found() == std::optional<std::string>("1.1") ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The printed status is the raw wait value: on Linux, exit code 1 shows as 256 and 2 as 512.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// ---------------------------------------------------------------------------
// the way offered

struct WayCase {
    const char *name;
    std::vector<std::string> withdrawn;
    // Carries its line end, "\n" or "\r\n", while the withdrawn names have none; it must be
    // stripped before the two are compared.
    const char *installed;
    const char *newest;
    // Separate from newest: a newer version may exist without being offered to this installation,
    // and then it is no way forward.
    bool newer_offered;
    std::optional<std::string> previous;
    withdrawn_way way;
};

// The rows follow the order of choice. With 1.2 installed and withdrawn, an offered 1.3 wins; if
// 1.3 is withdrawn too, the kept 1.1 is next; if that is withdrawn, missing or the same 1.2, the
// result is stuck.
const WayCase kWays[] = {
    {"not_withdrawn", {"1.1"}, "1.2\n", "1.3", true, "1.1", withdrawn_way::none},
    {"nothing_withdrawn", {}, "1.2\n", "1.2", false, "1.1", withdrawn_way::none},
    {"on_to_newer", {"1.2"}, "1.2\n", "1.3", true, "1.1", withdrawn_way::forward},
    {"newer_withdrawn_too", {"1.2", "1.3"}, "1.2\n", "1.3", true, "1.1", withdrawn_way::back},
    {"newer_not_offered_here", {"1.2"}, "1.2\n", "1.3", false, "1.1", withdrawn_way::back},
    {"back_to_kept", {"1.2"}, "1.2\r\n", "1.2", false, "1.1", withdrawn_way::back},
    {"kept_withdrawn_too", {"1.1", "1.2"}, "1.2\n", "1.2", false, "1.1", withdrawn_way::stuck},
    {"kept_is_the_installed", {"1.2"}, "1.2\n", "1.2", false, "1.2", withdrawn_way::stuck},
    {"nothing_kept", {"1.2"}, "1.2\n", "1.2", false, std::nullopt, withdrawn_way::stuck},
};

TEST(WithdrawnWay, OnWhenItCanBackWhenItMustNowhereElse)
{
    for (const WayCase &c : kWays) {
        SCOPED_TRACE(c.name);
        const withdrawn_choice choice =
            choose_withdrawn_way(c.withdrawn, c.installed, c.newest, c.newer_offered, c.previous);
        EXPECT_EQ(c.way, choice.way);
        // previous is only dereferenced for the way back, so every such row must have one. For the
        // other ways the choice must name no previous version, even if one is kept.
        EXPECT_EQ(c.way == withdrawn_way::back ? *c.previous : "", choice.previous);
    }
}

TEST(WithdrawnWay, TheLabelNamesTheInstalledVersionAndTheWay)
{
    // Fields are the way, the installed version and the previous one. The offer's text must not
    // show up when going back or stuck.
    withdrawn_choice back{withdrawn_way::back, "1.2", "1.1"};
    EXPECT_EQ(" The installed version 1.2 was withdrawn by its publisher\n"
              " To go back to version 1.1, click button roll back\n",
              compose_withdrawn_text(back, "unused"));
    // Only the way forward uses the offer's text, appended unchanged after the withdrawal line.
    withdrawn_choice on{withdrawn_way::forward, "1.2", ""};
    EXPECT_EQ(" The installed version 1.2 was withdrawn by its publisher\n offer\n",
              compose_withdrawn_text(on, " offer\n"));
    withdrawn_choice stuck{withdrawn_way::stuck, "1.2", ""};
    EXPECT_EQ(" The installed version 1.2 was withdrawn by its publisher\n"
              " No other version can be installed here for now\n",
              compose_withdrawn_text(stuck, "unused"));
}

}  // namespace
