// The road an installation takes, judged for a regular user over real
// directories: an installation of their own, one root owns with the
// privileged installer's pieces in place, and each piece missing or open to
// others. The judgement runs in a child that has become the account
// upgrade-tester, so the test needs root and that account (scripts/install-deps
// makes it).
#include "common/settings.h"
#include "platform/install_road.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char kAccount[] = "upgrade-tester";

// The pieces, as root lays them out: the installation under a directory
// of its own, the policy in an actions directory, the installer it names.
struct Layout {
    // SetUp fills these by position, so their order here must stay that of its initializer. The
    // key lies inside inst, and inst inside parent.
    fs::path parent, inst, key, actions, policy, helper;
};

std::string policy_text(const std::string &action, const std::string &installer)
{
    // An unrelated action naming /bin/false always comes first. A reader that took the first path
    // in the file, without matching the action's id, would get the wrong installer and fail the
    // privileged case.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policyconfig>\n"
           "  <action id=\"org.upgrade.other\">\n"
           "    <annotate key=\"org.freedesktop.policykit.exec.path\">/bin/false</annotate>\n"
           "  </action>\n"
           "  <action id=\"" + action + "\">\n"
           "    <description>Install</description>\n"
           "    <annotate key=\"org.freedesktop.policykit.exec.path\">" + installer + "</annotate>\n"
           "  </action>\n</policyconfig>\n";
}

void write_mode(const fs::path &path, const std::string &text, mode_t mode)
{
    write_file(path, text);
    // The mode is set after writing, because the umask would otherwise have a say in a new file's
    // permissions.
    ASSERT_EQ(0, chmod(path.c_str(), mode));
}

std::string name_of(uid_t uid)
{
    const passwd *entry = getpwuid(uid);
    return entry ? entry->pw_name : "";
}

// A uid no account has.
uid_t unnamed_uid()
{
    uid_t uid = 54321;
    // Counts up from 54321 past every uid in use. The case that changes the owner and the check of
    // the words both call this, and get the same number as long as no account is added in between.
    while (getpwuid(uid))
        ++uid;
    return uid;
}

// One row of the table: change spoils or alters the valid layout that SetUp made, and road is the
// judgement then expected. In words, "{unnamed}" likewise stands for the number from
// unnamed_uid().
struct RoadCase {
    const char *name;
    std::function<void(const Layout &)> change;
    install_road road;
    std::string words;  // for elsewhere; "{nobody}" stands for uid 65534's name
};

// GoogleTest finds this by its name and argument type and prints the case's name; without it, it
// would show the struct's raw bytes.
void PrintTo(const RoadCase &c, std::ostream *os) { *os << c.name; }

struct Judged {
    install_road road;
    std::string helper, owner, words;
};

// choose_install_road as the account judges it, in a child that becomes it.
std::optional<Judged> judged_as(const passwd &user, const Layout &at)
{
    int out[2];
    if (pipe(out) != 0)
        return std::nullopt;
    // A process that gives up root for good cannot take it back, so only a child does it; the
    // parent stays root for the cases that follow.
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        // The order matters: groups first, then gid, uid last, since after setuid the process no
        // longer has the right to change the other two.
        if (setgroups(0, nullptr) != 0 || setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0)
            _exit(2);
        const road_choice choice = choose_install_road(at.inst.c_str(), at.key.string());
        // Four fields with a NUL between them. For a road of value 2 with no helper that is "2",
        // NUL, NUL, the owner, NUL, the words; an empty field still keeps its place.
        const std::string text = std::to_string(static_cast<int>(choice.road)) + '\0' + choice.helper + '\0' +
                                 choice.owner + '\0' + choice.words();
        // _exit leaves at once, without the parent's exit handlers or buffered output being run a
        // second time in the child. Status 2 means the account could not be taken on, 3 that the
        // answer was not fully written.
        _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    // The parent's copy of the writing end must go first: while it is open, read would never
    // report the end and the loop below would wait for ever.
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Tested from left to right, so a failed fork never reaches waitpid, where -1 would mean any
    // child.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    std::vector<std::string> fields;
    // Three separators give four fields, empty ones included. At the last field end is npos, and
    // substr cuts the huge length down to what is left.
    for (size_t start = 0;;) {
        const size_t end = text.find('\0', start);
        fields.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (fields.size() != 4)
        return std::nullopt;
    return Judged{static_cast<install_road>(std::stoi(fields[0])), fields[1], fields[2], fields[3]};
}

class Road : public testing::TestWithParam<RoadCase> {
protected:
    ScopedTempDir root{"install road"};
    Layout at;
    settings_scope kept;
    const passwd *user = nullptr;

    void SetUp() override
    {
        user = getpwnam(kAccount);
        if (geteuid() != 0 || !user)
            GTEST_SKIP() << "needs root and the account " << kAccount << " (scripts/install-deps makes it)";
        at = {root / "opt", root / "opt/tool", root / "opt/tool/release.pub", root / "actions",
              root / "actions" / root_install_policy_name, root / "libexec/upgrade-root-install"};
        for (const fs::path &dir : {at.inst, at.actions, at.helper.parent_path()})
            fs::create_directories(dir);
        // Set one by one because the umask affects new directories. With 0755 the account can pass
        // through them and only root can write, which is the state that the table's rows then
        // depart from.
        for (const fs::path &dir : {root.path(), at.parent, at.inst, at.actions, at.helper.parent_path()})
            ASSERT_EQ(0, chmod(dir.c_str(), 0755));
        write_mode(at.key, "# the release key\n", 0644);
        write_mode(at.helper, "#!/bin/sh\nexit 0\n", 0755);
        write_mode(at.policy, policy_text(root_install_action, at.helper.string()), 0644);
        // Points the judgement at the test's own policy instead of the system's directory; the
        // child gets the setting through fork.
        settings.polkit_actions_dir = at.actions.string();
    }
};

TEST_P(Road, IsJudgedForTheUser)
{
    const RoadCase &c = GetParam();
    struct stat pkexec;
    // Only the privileged case depends on the machine's pkexec, so only that one is skipped. lstat
    // does not follow links: a link at that path counts as not installed.
    if (c.road == install_road::privileged &&
        (lstat(pkexec_path, &pkexec) != 0 || !S_ISREG(pkexec.st_mode) || pkexec.st_uid != 0))
        GTEST_SKIP() << pkexec_path << " is not installed, and the privileged road needs it";
    c.change(at);
    std::optional<Judged> judged = judged_as(*user, at);
    ASSERT_TRUE(judged) << "the judgement as " << kAccount << " did not come back";
    EXPECT_EQ(static_cast<int>(c.road), static_cast<int>(judged->road));
    if (c.road == install_road::privileged)
        EXPECT_EQ(at.helper.string(), judged->helper);
    else
        EXPECT_EQ("", judged->helper) << "no installer for a road that does not take it";
    if (c.road == install_road::elsewhere) {
        std::string words = c.words;
        // 8 is the length of "{nobody}", and 9 below that of "{unnamed}". With 54321 free, "only
        // uid {unnamed} can upgrade this installation" becomes "only uid 54321 can upgrade this
        // installation".
        if (size_t at = words.find("{nobody}"); at != std::string::npos)
            words.replace(at, 8, name_of(65534));
        if (size_t at = words.find("{unnamed}"); at != std::string::npos)
            words.replace(at, 9, std::to_string(unnamed_uid()));
        EXPECT_EQ(words, judged->words);
    }
}

void unchanged(const Layout &) {}

// Apart from the unchanged row, each departs from the valid layout in one respect, so a wrong
// judgement points to that one rule. The -1 given to chown leaves the group as it is.
const RoadCase kCases[] = {
    {"own_installation",
     [](const Layout &at) { ASSERT_EQ(0, chown(at.inst.c_str(), getpwnam(kAccount)->pw_uid, -1)); },
     install_road::own, ""},
    {"root_installation_with_installer", unchanged, install_road::privileged, ""},
    {"no_release_key", [](const Layout &at) { fs::remove(at.key); }, install_road::elsewhere,
     "only root can upgrade this installation"},
    {"release_key_is_a_directory",
     [](const Layout &at) {
         fs::remove(at.key);
         fs::create_directory(at.key);
     },
     install_road::elsewhere, "only root can upgrade this installation"},
    {"no_policy", [](const Layout &at) { fs::remove(at.policy); }, install_road::elsewhere,
     "only root can upgrade this installation"},
    {"policy_for_another_action_only",
     [](const Layout &at) { write_file(at.policy, policy_text("org.upgrade.other-install", at.helper.string())); },
     install_road::elsewhere, "only root can upgrade this installation"},
    {"policy_names_a_relative_path",
     [](const Layout &at) { write_file(at.policy, policy_text(root_install_action, "libexec/upgrade-root-install")); },
     install_road::elsewhere, "only root can upgrade this installation"},
    {"policy_names_a_missing_installer", [](const Layout &at) { fs::remove(at.helper); }, install_road::elsewhere,
     "only root can upgrade this installation"},
    {"installer_writable_by_others", [](const Layout &at) { chmod(at.helper.c_str(), 0757); },
     install_road::elsewhere, "only root can upgrade this installation"},
    {"installer_not_executable", [](const Layout &at) { chmod(at.helper.c_str(), 0644); },
     install_road::elsewhere, "only root can upgrade this installation"},
    {"installer_in_a_directory_others_may_write",
     [](const Layout &at) { chmod(at.helper.parent_path().c_str(), 0777); }, install_road::elsewhere,
     "only root can upgrade this installation"},
    {"policy_writable_by_others", [](const Layout &at) { chmod(at.policy.c_str(), 0646); },
     install_road::elsewhere, "only root can upgrade this installation"},
    {"policy_is_a_fifo",
     [](const Layout &at) {
         fs::remove(at.policy);
         // Opening a fifo to read normally blocks until someone writes, so a judgement that simply
         // opened the policy would hang here.
         ASSERT_EQ(0, mkfifo(at.policy.c_str(), 0644));
     },
     install_road::elsewhere, "only root can upgrade this installation"},
    {"policy_is_a_link",
     [](const Layout &at) {
         // The link leads to the very policy that was valid before, still root's and with its old
         // mode, so being a link is the only difference.
         fs::rename(at.policy, at.actions / "real.policy");
         fs::create_symlink(at.actions / "real.policy", at.policy);
     },
     install_road::elsewhere, "only root can upgrade this installation"},
    {"policy_over_64_KiB",
     [](const Layout &at) {
         // The padding alone is 64 << 10 = 65536 spaces, so with the policy's text the file is
         // over 64 KiB. It sits in a comment after a complete policy, which leaves the size as the
         // only thing wrong.
         write_file(at.policy, policy_text(root_install_action, at.helper.string()) +
                                   "<!--" + std::string(64 << 10, ' ') + "-->\n");
     },
     install_road::elsewhere, "only root can upgrade this installation"},
    {"parent_writable_by_others", [](const Layout &at) { chmod(at.parent.c_str(), 0777); },
     install_road::elsewhere, "only root can upgrade this installation"},
    {"another_users_installation", [](const Layout &at) { ASSERT_EQ(0, chown(at.inst.c_str(), 65534, -1)); },
     install_road::elsewhere, "only {nobody} can upgrade this installation"},
    {"an_owner_without_a_name",
     [](const Layout &at) { ASSERT_EQ(0, chown(at.inst.c_str(), unnamed_uid(), -1)); },
     install_road::elsewhere, "only uid {unnamed} can upgrade this installation"},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, Road, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
