// The previous installation the install script keeps, and the rollback to
// it: what an installation swaps out is kept whole with its version, at
// most one, private whatever the umask, and none where the disk has no
// room; --rollback swaps it back in with config.ini's version set back and
// the user's files as they are, keeps what it replaced so that a second
// rollback undoes the first, and refuses a kept installation it cannot
// trust. The optional watch rolls back when the restarted host tool fails.
#include "files/disk_reserve.h"
#include "installation_tree.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kScript = SOURCE_DIR "/installer/upgrade_install.sh";
const std::string kEngine = SOURCE_DIR "/installer/upgrade_install_engine.sh";
const std::string kPrefix = "upgrade_install.sh: ";

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class Previous : public testing::Test {
protected:
    ScopedTempDir temp{"previous installation"};
    fs::path install = temp / "host tool";
    const fs::path downloads = temp / "downloads";
    std::string script = kScript;

    void SetUp() override
    {
        make_dirs(downloads);
        lay_out_installation(install);
        tar_package(downloads / "tool-2.0.1.tar.gz", kRelease);
    }

    // The script under umask `mask`, as the updater runs it.
    RunResult run(std::vector<std::string> args, const std::string &mask = "022",
                  std::vector<std::string> env = {"UPGRADE_RESTART_COMMAND="})
    {
        std::vector<std::string> argv = {"/bin/sh", "-c", "umask " + mask + " && exec /bin/sh \"$@\"", "sh", script};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, downloads.string(), env, 60s);
    }

    RunResult install_201(const std::string &mask = "022") { return run({"tool-2.0.1.tar.gz", install.string()}, mask); }
    RunResult roll_back(const std::string &mask = "022") { return run({"--rollback", install.string()}, mask); }

    void expect_failed(const RunResult &r, const std::string &line)
    {
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(kPrefix + line + "\n", r.errors);
    }
};

// ---- Keeping it --------------------------------------------------------

TEST_F(Previous, AnInstallationKeepsWhatItSwappedOutWithItsVersion)
{
    const Tree before = snapshot(install);
    RunResult r = install_201();
    ASSERT_EQ(0, r.status) << r.errors;
    EXPECT_EQ(kPrefix + "installed version 2.0.1 into " + install.string() + "\n", r.output);
    EXPECT_EQ(with_release_201(before), snapshot(install));
    EXPECT_EQ(kept_after_201(before), kept(install));
}

// Each run sets the modes itself: a desktop's umask 002 would otherwise
// let the user's group change what a rollback puts back.
class KeptUnderUmask : public Previous, public testing::WithParamInterface<const char *> {};

TEST_P(KeptUnderUmask, StaysTheOwnersAlone)
{
    const std::string mask = GetParam();
    auto check = [&](const std::string &when, const std::string &version) {
        const Tree k = kept(install);
        ASSERT_FALSE(k.empty()) << when;
        EXPECT_EQ("directory 0755", k.at(".")) << when;
        EXPECT_EQ("directory 0700", k.at("release")) << when;
        EXPECT_EQ("file 0644: " + version + "\n", k.at("version")) << when;
        for (const auto &[path, what] : k) {
            if (path.rfind("release/.upgrade-added.", 0) == 0) {
                EXPECT_EQ("file 0644: ", what) << when << ": " << path;
            }
        }
    };
    ASSERT_EQ(0, install_201(mask).status);
    check("installed", "1.0.0");
    ASSERT_EQ(0, roll_back(mask).status);
    check("rolled back", "2.0.1");
    ASSERT_EQ(0, roll_back(mask).status);
    check("rolled back twice", "1.0.0");
    // The next installation replaces the kept one, under the same modes.
    ASSERT_EQ(0, install_201(mask).status);
    check("installed again", "2.0.1");
}

INSTANTIATE_TEST_SUITE_P(Umasks, KeptUnderUmask, testing::Values("022", "002", "077", "000"),
                         [](const auto &info) { return std::string("umask_") + info.param; });

// At most one: the next installation keeps the release it replaces, and
// the one kept before is gone.
TEST_F(Previous, TheNextInstallationReplacesTheKeptOne)
{
    ASSERT_EQ(0, install_201().status);
    const Tree at_201 = snapshot(install);
    std::vector<File> next = kRelease;
    next.back() = {"VERSION", "3.0.0\n"};
    next[1] = {"bin/tool", "newer tool\n", 0755};
    tar_package(downloads / "tool-3.0.0.tar.gz", next);

    RunResult r = run({"tool-3.0.0.tar.gz", install.string()});

    ASSERT_EQ(0, r.status) << r.errors;
    Tree want = {{".", "directory 0755"}, {"release", "directory 0700"}, {"version", "file 0644: 2.0.1\n"}};
    for (const auto &[path, what] : at_201)
        if (path != "config.ini" && (path == "tool.sh" || path.substr(0, path.find('/')) == "bin" ||
                                     path.substr(0, path.find('/')) == "lib"))
            want["release/" + path] = what;
    EXPECT_EQ(want, kept(install)) << tree_difference(want, kept(install));
}

// A package cannot bring a kept installation of its own, nor any other of
// the installer's names.
TEST_F(Previous, APackageCannotPlantAKeptInstallation)
{
    ASSERT_EQ(0, install_201().status);
    const Tree before = snapshot(install), kept_before = kept(install);
    std::vector<File> files = kRelease;
    files.push_back({".upgrade-previous/version", "0.0.1\n"});
    tar_package(downloads / "tool-2.0.2.tar.gz", files);

    RunResult r = run({"tool-2.0.2.tar.gz", install.string()});

    expect_failed(r, "unsupported top-level name in the package: .upgrade-previous; the previous version was kept");
    EXPECT_EQ(before, snapshot(install));
    EXPECT_EQ(kept_before, kept(install));
}

// What stands at the kept installation's name when an installation
// replaces it: another user's stays as it is (and the replaced release is
// not kept), and a link goes, never what it leads to.
TEST_F(Previous, AnInstallationRemovesOnlyAKeptInstallationOfItsOwn)
{
    ASSERT_NE(nullptr, getpwnam("upgrade-tester"));
    ASSERT_EQ(0, install_201().status);
    const fs::path kept_dir = install / ".upgrade-previous";
    ASSERT_EQ(0, run_program({"/bin/chown", "-R", "upgrade-tester:", kept_dir.string()}).status);
    const Tree theirs = kept(install);

    RunResult r = install_201();

    ASSERT_EQ(0, r.status) << r.errors;
    EXPECT_EQ(kPrefix + "cannot remove the installation kept in " + kept_dir.string() +
                  " (it is another user's): the previous one is not kept\n" + kPrefix +
                  "installed version 2.0.1 into " + install.string() + "\n",
              r.output);
    EXPECT_EQ(theirs, kept(install));

    // A link to a directory elsewhere, made to look like a kept one.
    fs::remove_all(kept_dir);
    const fs::path elsewhere = temp / "elsewhere";
    make_dirs(elsewhere / "release");
    write_file(elsewhere / "version", "1.0.0\n");
    fs::create_directory_symlink(elsewhere, kept_dir);
    const Tree outside = snapshot(elsewhere);

    r = install_201();

    ASSERT_EQ(0, r.status) << r.errors;
    EXPECT_EQ(outside, snapshot(elsewhere));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(kept_dir)));
    EXPECT_EQ("file 0644: 2.0.1\n", kept(install).at("version"));
}

// A kept installation whose version went (cut off while it was being
// removed) is none: the next run takes it away, and a rollback until then
// refuses it.
TEST_F(Previous, AnIncompleteKeptInstallationGoesAtTheNextRun)
{
    ASSERT_EQ(0, install_201().status);
    const Tree installed = snapshot(install);
    fs::remove(install / ".upgrade-previous" / "version");
    write_file(install / ".upgrade-previous" / ".version.Ab12Cd", "1.0");

    RunResult r = run({"--recover", install.string()});

    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ("", r.output);
    EXPECT_TRUE(kept(install).empty());
    EXPECT_EQ(installed, snapshot(install));
}

// The script reckons its reserve as the updater's downloads do.
TEST(DiskReserveOfTheScript, IsTheUpdatersRule)
{
    const long long MiB = 1 << 20;
    for (long long size : {0LL, 4 * MiB, 100 * MiB, 640 * MiB, 700 * MiB, 6400 * MiB, 200 * 1024 * MiB,
                           2000000000000LL, 16LL << 40}) {
        RunResult r = run_program({"/bin/sh", "-c", ". \"$1\" && disk_reserve_of \"$2\"", "sh", kEngine,
                                   std::to_string(size)});
        ASSERT_EQ(0, r.status) << r.errors;
        EXPECT_EQ(std::to_string(reserve_for(size, disk_reserve_setting{})) + "\n", r.output) << size;
    }
}

// ---- Rolling back ------------------------------------------------------

TEST_F(Previous, RollbackPutsThePreviousReleaseBackAndKeepsTheOneItReplaced)
{
    const Tree at_100 = snapshot(install);
    ASSERT_EQ(0, install_201().status);
    // Meanwhile the user changed a setting and their own files.
    const std::string config = replace_all(kConfigAt201, "lang = en", "lang = fr") + "; mine\n";
    write_file(install / "config.ini", config);
    write_file(install / "upgrade.log", "more log\n");
    write_file(install / "share" / "mine.txt", "my own\n");
    const Tree at_201 = snapshot(install);

    RunResult r = roll_back();

    ASSERT_EQ(0, r.status) << r.errors;
    EXPECT_EQ(kPrefix + "rolled back to version 1.0.0 in " + install.string() +
                  "; version 2.0.1 is kept, to roll back to\n",
              r.output);
    Tree want = at_100;
    want["config.ini"] = "file 0600: " + replace_all(config, "2.0.1", "1.0.0");
    want["upgrade.log"] = "file 0644: more log\n";
    want["share/mine.txt"] = at_201.at("share/mine.txt");
    EXPECT_EQ(want, snapshot(install)) << tree_difference(want, snapshot(install));
    Tree kept_201 = kept_after_rollback(with_release_201(at_100));
    EXPECT_EQ(kept_201, kept(install)) << tree_difference(kept_201, kept(install));

    // The second rollback undoes the first.
    r = roll_back();
    ASSERT_EQ(0, r.status) << r.errors;
    EXPECT_EQ(kPrefix + "rolled back to version 2.0.1 in " + install.string() +
                  "; version 1.0.0 is kept, to roll back to\n",
              r.output);
    EXPECT_EQ(at_201, snapshot(install)) << tree_difference(at_201, snapshot(install));
    EXPECT_EQ(kept_after_201(at_100), kept(install));
}

TEST_F(Previous, RollbackRestartsTheHostToolLikeAnInstallation)
{
    const fs::path marker = temp / "started";
    write_file(install / "bin" / "run", "#!/bin/sh\necho old >> '" + marker.string() + "'\n");
    fs::permissions(install / "bin" / "run", static_cast<fs::perms>(0755));
    ASSERT_EQ(0, install_201().status);  // its bin has no run

    RunResult r = run({"--rollback", install.string(), "bin/run"});

    ASSERT_EQ(0, r.status) << r.errors;
    EXPECT_NE(std::string::npos, r.output.find(kPrefix + "started " + (install / "bin/run").string() + " again\n"))
        << r.output;
    for (int i = 0; i < 1000 && read_file(marker).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ("old\n", read_file(marker));
}

TEST_F(Previous, RollbackWithNothingKeptChangesNothing)
{
    const Tree before = snapshot(install);
    expect_failed(roll_back(), "no previous installation is kept: nothing to roll back to.");
    EXPECT_EQ(before, snapshot(install));
    EXPECT_TRUE(kept(install).empty());
}

// A kept installation the rollback cannot trust: it would put another's
// files in place of the host tool's, or a version on config.ini that no
// release of it had.
struct Untrusted {
    const char *name;
    const char *shell;    // run in the installation once 2.0.1 is in
    const char *message;  // the line, {kept} for the kept installation
};

void PrintTo(const Untrusted &c, std::ostream *os) { *os << c.name; }

const Untrusted kUntrusted[] = {
    {"another_users", "chown -R upgrade-tester: .upgrade-previous",
     "refusing to roll back: {kept} is another user's; nothing was changed"},
    {"another_users_release", "chown -R upgrade-tester: .upgrade-previous/release",
     "refusing to roll back: {kept}/release is another user's; nothing was changed"},
    {"writable_by_others", "chmod o+w .upgrade-previous",
     "refusing to roll back: others may change {kept}; nothing was changed"},
    {"release_writable_by_its_group", "chmod g+w .upgrade-previous/release",
     "refusing to roll back: others may change {kept}/release; nothing was changed"},
    {"version_writable_by_others", "chmod o+w .upgrade-previous/version",
     "refusing to roll back: others may change {kept}/version; nothing was changed"},
    {"a_link", "mv .upgrade-previous ../elsewhere && ln -s ../elsewhere .upgrade-previous",
     "refusing to roll back: {kept} is a symbolic link; nothing was changed"},
    {"version_a_link", "echo 0.9 > ../v && rm .upgrade-previous/version && ln -s ../../v .upgrade-previous/version",
     "refusing to roll back: {kept}/version is a symbolic link; nothing was changed"},
    {"release_a_link", "mv .upgrade-previous/release ../elsewhere && ln -s ../../elsewhere .upgrade-previous/release",
     "refusing to roll back: {kept}/release is a symbolic link; nothing was changed"},
    {"version_a_fifo", "rm .upgrade-previous/version && mkfifo -m 0644 .upgrade-previous/version",
     "refusing to roll back: {kept} is not this script's; nothing was changed"},
    {"incomplete", "rm .upgrade-previous/version",
     "the previous installation kept in {kept} is incomplete (it has no version): nothing to roll back to."},
    {"version_with_a_space", "echo '1.0.0 x' > .upgrade-previous/version",
     "refusing to roll back: {kept}/version names no version; nothing was changed"},
    {"two_versions", "printf '1.0.0\\n0.9\\n' > .upgrade-previous/version",
     "refusing to roll back: {kept}/version names no version; nothing was changed"},
    {"version_without_line_end", "printf 1.0.0 > .upgrade-previous/version",
     "refusing to roll back: {kept}/version names no version; nothing was changed"},
    {"empty_version", ": > .upgrade-previous/version",
     "refusing to roll back: {kept}/version names no version; nothing was changed"},
    {"version_too_long", "echo 1.0.0-beta.12345 > .upgrade-previous/version",
     "refusing to roll back: {kept}/version names no version; nothing was changed"},
};

class UntrustedKept : public Previous, public testing::WithParamInterface<Untrusted> {};

TEST_P(UntrustedKept, IsRefusedAndNothingChanges)
{
    if (std::strstr(GetParam().shell, "chown")) {
        ASSERT_NE(nullptr, getpwnam("upgrade-tester")) << "the test account upgrade-tester is missing";
    }
    ASSERT_EQ(0, install_201().status);
    RunResult planted = run_program({"/bin/sh", "-c", GetParam().shell}, install.string());
    ASSERT_EQ(0, planted.status) << planted.errors;
    const Tree before = snapshot(install), kept_before = kept(install);

    expect_failed(roll_back(), replace_all(GetParam().message, "{kept}", (install / ".upgrade-previous").string()));

    EXPECT_EQ(before, snapshot(install));
    EXPECT_EQ(kept_before, kept(install));
}

INSTANTIATE_TEST_SUITE_P(Kept, UntrustedKept, testing::ValuesIn(kUntrusted),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- No room to keep it ------------------------------------------------

// The installation on a small file system of its own, filled up to a
// given room above the reserve the script keeps.
class SmallDisk : public Previous {
protected:
    const fs::path disk = temp / "disk";

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "only root mounts a file system";
        make_dirs(disk);
        ASSERT_EQ(0, mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m,mode=0755")) << std::strerror(errno);
        mounted = true;
        install = disk / "host tool";
        Previous::SetUp();
    }

    void TearDown() override
    {
        if (mounted) {
            EXPECT_EQ(0, umount(disk.c_str())) << std::strerror(errno);
        }
    }

    // Fills the disk until `room` bytes above its reserve are left free
    // (negative: below it).
    void fill_to(long long room)
    {
        struct statvfs fs;
        ASSERT_EQ(0, statvfs(disk.c_str(), &fs));
        const long long size = static_cast<long long>(fs.f_blocks) * fs.f_frsize;
        const long long free = static_cast<long long>(fs.f_bavail) * fs.f_frsize;
        const long long fill = free - reserve_for(size, disk_reserve_setting{}) - room;
        ASSERT_GT(fill, 0);
        const int fd = open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_LE(0, fd);
        ASSERT_EQ(0, posix_fallocate(fd, lseek(fd, 0, SEEK_END), fill));
        close(fd);
    }

    bool mounted = false;
};

TEST_F(SmallDisk, NoRoomToKeepThePreviousInstallationKeepsNoneAndStillInstalls)
{
    const Tree before = snapshot(install);
    // Room to unpack the release, not to keep the old one beside it.
    fill_to(-(256 << 10));

    RunResult r = install_201();

    ASSERT_EQ(0, r.status) << r.errors;
    EXPECT_EQ(kPrefix + "no room to keep the previous installation: it is not kept.\n" + kPrefix +
                  "installed version 2.0.1 into " + install.string() + "\n",
              r.output);
    EXPECT_EQ(with_release_201(before), snapshot(install));
    EXPECT_TRUE(kept(install).empty());
    expect_failed(roll_back(), "no previous installation is kept: nothing to roll back to.");
}

// The kept installation would go once the next is in: where the next would
// not fit beside it, it goes first.
TEST_F(SmallDisk, AKeptInstallationMakesRoomForTheNextRelease)
{
    const Tree before = snapshot(install);
    ASSERT_EQ(0, install_201().status);
    ASSERT_FALSE(kept(install).empty());
    fill_to(0);

    RunResult r = install_201();

    ASSERT_EQ(0, r.status) << r.errors;
    EXPECT_EQ(0u, r.output.find(kPrefix + "no room for the release beside the kept previous installation: it goes first.\n"))
        << r.output;
    EXPECT_EQ(with_release_201(before), snapshot(install));
    const Tree k = kept(install);
    EXPECT_TRUE(k.empty() || k.at("version") == "file 0644: 2.0.1\n") << testing::PrintToString(k);
}

// ---- Watching the restarted host tool ----------------------------------

struct WatchCase {
    const char *name;
    int seconds;          // watch_seconds in the recipe
    const char *new_run;  // the body of the new release's bin/run
    int status;
    bool rolled_back;
    const char *line;     // on standard error, or ""
    const char *started;  // what the programs started wrote, in order
};

void PrintTo(const WatchCase &c, std::ostream *os) { *os << c.name; }

const WatchCase kWatches[] = {
    {"fails_while_watched", 30, "echo new >> \"$MARK\"; exit 3", 1, true,
     "the restarted host tool failed within 30 seconds: rolled back to 1.0.0.", "new\nold\n"},
    {"fails_unwatched", 0, "echo new >> \"$MARK\"; exit 3", 0, false, "", "new\n"},
    // Ending well (as one that forks into the background does) is no failure.
    {"ends_well_while_watched", 30, "echo new >> \"$MARK\"; exit 0", 0, false, "", "new\n"},
    {"outlives_the_watch", 1, "echo $$ > \"$MARK.pid\"; echo new >> \"$MARK\"; exec sleep 600", 0, false, "",
     "new\n"},
};

class Watch : public Previous, public testing::WithParamInterface<WatchCase> {
protected:
    const fs::path mark = temp / "started";

    void TearDown() override
    {
        // A host tool that outlived the watch: it wrote its process id
        // before its line.
        const std::string pid = read_file(mark.string() + ".pid");
        if (!pid.empty())
            kill(std::stoi(pid), SIGKILL);
    }
};

TEST_P(Watch, RollsBackOnlyWhenTheHostToolFailsWithinTheWindow)
{
    const WatchCase &c = GetParam();
    const fs::path copies = temp / "publisher";
    make_dirs(copies);
    const std::string recipe = read_file(kScript);
    ASSERT_NE(std::string::npos, recipe.find("\nwatch_seconds=0\n"));
    write_file(copies / "upgrade_install.sh",
               replace_all(recipe, "\nwatch_seconds=0\n", "\nwatch_seconds=" + std::to_string(c.seconds) + "\n"));
    fs::copy_file(kEngine, copies / "upgrade_install_engine.sh");
    script = (copies / "upgrade_install.sh").string();

    write_file(install / "bin" / "run", "#!/bin/sh\necho old >> \"$MARK\"\n");
    fs::permissions(install / "bin" / "run", static_cast<fs::perms>(0755));
    const Tree at_100 = snapshot(install);
    std::vector<File> files = kRelease;
    files.push_back({"bin/run", std::string("#!/bin/sh\n") + c.new_run + "\n", 0755});
    tar_package(downloads / "tool-2.0.1.tar.gz", files);

    RunResult r = run({"tool-2.0.1.tar.gz", install.string(), "bin/run"}, "022",
                      {"UPGRADE_RESTART_COMMAND=", "MARK=" + mark.string()});

    EXPECT_EQ(c.status, r.status) << r.errors;
    EXPECT_EQ(*c.line ? kPrefix + c.line + "\n" : "", r.errors);
    const Tree now = snapshot(install);
    if (c.rolled_back) {
        EXPECT_EQ(at_100, now) << tree_difference(at_100, now);
        EXPECT_EQ("file 0644: 2.0.1\n", kept(install).at("version"));
    } else {
        EXPECT_EQ("file 0600: " + kConfigAt201, now.at("config.ini"));
        EXPECT_EQ("file 0644: 1.0.0\n", kept(install).at("version"));
    }
    // Whatever was started has written its line once the script is done
    // with it; the old release's host tool, restarted, may still be on
    // its way.
    for (int i = 0; i < 1000 && read_file(mark) != c.started; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(c.started, read_file(mark));
}

INSTANTIATE_TEST_SUITE_P(Windows, Watch, testing::ValuesIn(kWatches),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
