// Who else could change what the updater relies on: the private-group rule
// over a table of account databases, and whole paths judged on real
// directories, links and owners.
#include "platform/trust.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 1000;
constexpr gid_t kUserGroup = 1000;

struct GroupCase {
    const char *name;
    std::vector<account> accounts;
    std::vector<std::string> members;
    gid_t gid;
    bool is_private;
};

// Named by its row in a case's name, not dumped as bytes.
void PrintTo(const GroupCase &c, std::ostream *os) { *os << c.name; }

class PrivateGroup : public testing::TestWithParam<GroupCase> {};

TEST_P(PrivateGroup, HoldsOnlyForTheUsersOwnGroup)
{
    const GroupCase &c = GetParam();
    EXPECT_EQ(c.is_private, group_is_private_among(c.gid, kUser, c.accounts, c.members));
}

const std::vector<account> kDesktop = {
    {"root", 0, 0}, {"ann", kUser, kUserGroup}, {"bob", 1001, 1001}};

INSTANTIATE_TEST_SUITE_P(
    Table, PrivateGroup,
    testing::Values(
        GroupCase{"users_own_group", kDesktop, {}, kUserGroup, true},
        GroupCase{"user_listed_in_own_group", kDesktop, {"ann"}, kUserGroup, true},
        GroupCase{"another_member", kDesktop, {"ann", "bob"}, kUserGroup, false},
        GroupCase{"another_account_has_it_as_primary",
                  {{"ann", kUser, kUserGroup}, {"bob", 1001, kUserGroup}}, {}, kUserGroup, false},
        GroupCase{"not_the_users_primary_group", kDesktop, {"ann"}, 1001, false},
        GroupCase{"shared_users_group", {{"ann", kUser, 100}, {"bob", 1001, 100}}, {}, 100, false},
        GroupCase{"user_unknown", {{"root", 0, 0}}, {}, kUserGroup, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct stat with(uid_t owner, gid_t group, mode_t mode)
{
    struct stat st {};
    st.st_uid = owner;
    st.st_gid = group;
    st.st_mode = mode;
    return st;
}

// The running user's primary group is private on the test machines (root's
// group 0, a CI user's own group); another one, 65534, is never.
TEST(Trust, GroupWriteIsHarmlessOnlyInThePrivateGroup)
{
    const uid_t me = geteuid();
    const gid_t mine = getegid();
    if (!group_is_private(mine, me))
        GTEST_SKIP() << "the running user's primary group is shared here";
    EXPECT_TRUE(file_is_private(with(me, mine, S_IFREG | 0664), me));
    EXPECT_TRUE(directory_is_private(with(me, mine, S_IFDIR | 0775), me));
    EXPECT_FALSE(file_is_private(with(me, 65534, S_IFREG | 0664), me));
    EXPECT_FALSE(directory_is_private(with(me, 65534, S_IFDIR | 0775), me));
    EXPECT_FALSE(file_is_private(with(me, mine, S_IFREG | 0666), me));
    EXPECT_TRUE(directory_is_private(with(0, 0, S_IFDIR | 01777), me));
    EXPECT_FALSE(directory_is_private(with(0, 0, S_IFDIR | 0777), me));
    EXPECT_FALSE(file_is_private(with(65534, mine, S_IFREG | 0644), me));
}

// A link into a directory others may write, a parent above the file that
// another user owns: the name could be swapped between check and use.
TEST(Trust, CoversTheWholePathUpToTheRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a directory to another user";
    ScopedTempDir tmp;
    const fs::path safe = tmp / "safe", shared = tmp / "shared", theirs = tmp / "theirs";
    for (const fs::path &dir : {safe, shared, theirs / "inner"})
        fs::create_directories(dir);
    for (const fs::path &dir : {safe, shared, theirs, theirs / "inner"})
        chmod(dir.c_str(), 0755);
    chmod(shared.c_str(), 0777);
    ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
    for (const fs::path &dir : {safe, shared, theirs / "inner"})
        write_file(dir / "script.sh", "exit 0\n");
    fs::create_symlink(shared / "script.sh", safe / "link.sh");

    std::string resolved, why;
    EXPECT_TRUE(path_is_trusted((safe / "script.sh").c_str(), 0, &resolved, &why)) << why;
    EXPECT_EQ(fs::canonical(safe / "script.sh").string(), resolved);

    EXPECT_FALSE(path_is_trusted((safe / "link.sh").c_str(), 0, &resolved, &why));
    EXPECT_EQ(fs::canonical(shared).string() + " can be changed by other users", why);
    EXPECT_FALSE(path_is_trusted((theirs / "inner" / "script.sh").c_str(), 0, &resolved, &why));
    EXPECT_EQ(fs::canonical(theirs).string() + " can be changed by other users", why);
    EXPECT_FALSE(path_is_trusted((safe / "missing.sh").c_str(), 0, &resolved, &why));
}

// The file a link leads to may pass every test while the link itself can
// be pointed elsewhere by others: in a directory they may write, or owned
// by one of them in a sticky directory. So can a link on the way to it.
TEST(Trust, CoversEveryLinkOnTheWayAndTheDirectoryItLiesIn)
{
    ScopedTempDir tmp;
    const fs::path safe = tmp / "safe", shared = tmp / "shared", sticky = tmp / "sticky";
    for (const fs::path &dir : {safe, shared, sticky})
        fs::create_directories(dir);
    chmod(tmp.path().c_str(), 0755);
    chmod(safe.c_str(), 0755);
    chmod(shared.c_str(), 0777);
    chmod(sticky.c_str(), 01777);
    write_file(safe / "key", "k\n");
    chmod((safe / "key").c_str(), 0644);
    fs::create_symlink(safe / "key", shared / "key");     // the name others may repoint
    fs::create_symlink(safe, shared / "dir");             // a link higher up
    fs::create_symlink(safe / "key", sticky / "key");     // ours, in a sticky directory
    fs::create_symlink("../safe/key", safe / "relative");  // relative, and through ..
    fs::create_symlink(shared / "dir", safe / "chained");  // a link to a link in shared

    std::string resolved, why;
    const std::string key = fs::canonical(safe / "key").string();
    const std::string shared_dir = fs::canonical(shared).string();
    for (const fs::path &path : {safe / "key", sticky / "key", safe / "relative"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(path_is_trusted(path.c_str(), geteuid(), &resolved, &why)) << why;
        EXPECT_EQ(key, resolved);
    }
    for (const fs::path &path : {shared / "key", shared / "dir" / "key", safe / "chained" / "key"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(path_is_trusted(path.c_str(), geteuid(), &resolved, &why));
        EXPECT_EQ(shared_dir + " can be changed by other users", why);
    }
    {
        ScopedChdir in(safe);
        EXPECT_TRUE(path_is_trusted("relative", geteuid(), &resolved, &why)) << why;
        EXPECT_FALSE(path_is_trusted("../shared/key", geteuid(), &resolved, &why));
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a link to another user";
    ASSERT_EQ(0, lchown((sticky / "key").c_str(), 65534, 65534));
    EXPECT_FALSE(path_is_trusted((sticky / "key").c_str(), geteuid(), &resolved, &why));
    EXPECT_EQ(fs::canonical(sticky).string() + "/key can be changed by other users", why);
}

}  // namespace
