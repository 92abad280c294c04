// The base kept for the next upgrade: a second name for the installed
// package, kept only after an install script that succeeded, and used by
// the next upgrade to fetch only what changed.
#include "base.h"
#include "bytes.h"
#include "chunk_index.h"
#include "chunks.h"
#include "console.h"
#include "http_server.h"
#include "recording_script.h"
#include "temp_dir.h"
#include "updater_fixture.h"
#include "widgets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symlink is described itself and not the file it points to; the tests rely on
// this to tell a real base from a link at its name. A missing path fails the test but does not
// stop it.
struct stat stat_of(const fs::path &path)
{
    // Zeroed so that a failed lstat still returns defined values: mode 0, for one, is no regular
    // file.
    struct stat st = {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

// The base: one more name for the installed package, kept with the care
// of every file of the updater's own.
class Base : public testing::Test {
protected:
    // The capture points into this object, so TearDown has to clear it before said is destroyed.
    void SetUp() override { console_capture = &said; }
    void TearDown() override { console_capture = nullptr; }


    ScopedTempDir dir{"base"};
    std::string said;
};

TEST_F(Base, IsASecondNameForThePackageAndReplacesTheOld)
{
    write_file(dir / ".upgrade-base", "the old base");
    write_file(dir / "new.tar", "the package");
    // The mode belongs to the inode, so the 0600 set here must show through the base's name as
    // well.
    chmod((dir / "new.tar").c_str(), 0600);
    ASSERT_TRUE(keep_base((dir / "new.tar").c_str()));
    struct stat package = stat_of(dir / "new.tar"), base = stat_of(dir / ".upgrade-base");
    EXPECT_EQ(package.st_ino, base.st_ino) << "no second copy";
    // Exactly the two names new.tar and .upgrade-base; a temporary name left behind would make it
    // 3.
    EXPECT_EQ(2u, base.st_nlink);
    EXPECT_EQ(0600u, base.st_mode & 07777);
    EXPECT_EQ("", said);

    struct stat opened;
    // open_base is given the package's path and looks for .upgrade-base in the same directory. The
    // link count of 2 must not make it refuse.
    int fd = open_base((dir / "new.tar").c_str(), &opened);
    EXPECT_GE(fd, 0) << "the package's own name beside it is expected";
    close(fd);
}

TEST_F(Base, ALinkAtItsNameIsReplacedNotFollowed)
{
    write_file(dir / "victim", "not to be touched");
    fs::create_symlink(dir / "victim", dir / ".upgrade-base");
    write_file(dir / "new.tar", "the package");
    ASSERT_TRUE(keep_base((dir / "new.tar").c_str()));
    EXPECT_EQ("not to be touched", read_file(dir / "victim"));
    // Were the symlink still there, stat_of would report a link here, not a regular file.
    EXPECT_TRUE(S_ISREG(stat_of(dir / ".upgrade-base").st_mode));
    EXPECT_EQ(stat_of(dir / "new.tar").st_ino, stat_of(dir / ".upgrade-base").st_ino);
}

TEST_F(Base, APackageWithAnotherNameIsNotKept)
{
    write_file(dir / "new.tar", "the package");
    // The package already has two names before keep_base runs, which is enough for it to refuse.
    fs::create_hard_link(dir / "new.tar", dir / "somewhere else");
    write_file(dir / ".upgrade-base", "the old base");
    EXPECT_FALSE(keep_base((dir / "new.tar").c_str()));
    EXPECT_EQ("cannot keep " + (dir / "new.tar").string() + " as the base for the next upgrade.\n", said);
    // symlink_status does not follow links, so even a dangling link left at this name would count
    // as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".upgrade-base"))) << "the old base went first";
}

TEST_F(Base, OnlyARegularFileOfOursWithFewNamesIsOpened)
{
    const std::string package = (dir / "new.tar").string();
    struct stat st;
    EXPECT_EQ(-1, open_base(package.c_str(), &st)) << "none yet";

    write_file(dir / "target", "bytes");
    // The target is an ordinary file, so only the link itself can be the reason for the refusal.
    fs::create_symlink(dir / "target", dir / ".upgrade-base");
    EXPECT_EQ(-1, open_base(package.c_str(), &st)) << "a link";
    fs::remove(dir / ".upgrade-base");

    // A plain open for reading would block until a writer came, and none ever does here: the test
    // would hang instead of failing.
    ASSERT_EQ(0, mkfifo((dir / ".upgrade-base").c_str(), 0600));
    EXPECT_EQ(-1, open_base(package.c_str(), &st)) << "a FIFO, without waiting on it";
    fs::remove(dir / ".upgrade-base");

    // Two more links bring the count to 3, one above the 2 that a kept base normally has.
    write_file(dir / ".upgrade-base", "bytes");
    fs::create_hard_link(dir / ".upgrade-base", dir / "one");
    fs::create_hard_link(dir / ".upgrade-base", dir / "two");
    EXPECT_EQ(-1, open_base(package.c_str(), &st)) << "three names";
}

// The upgrade action keeps the base once the install script has succeeded.
class KeptBase : public UpdaterFixture {
protected:
    KeptBase() : UpdaterFixture("kept base") {}

    const std::string first = make_package(3 << 20, 5);

    void SetUp() override
    {
        // The override replaces the fixture's SetUp, so it is called by hand, before site is used.
        UpdaterFixture::SetUp();
        site.publish(plain_document("1.1", site.package_url("tool-1.1.tar")), first);
    }

    // Puts the script in place before the press that runs it. The button is made sensitive each
    // time because a test may press more than once.
    void press_with_script(const std::string &script)
    {
        write_file(inst / "upgrade_install.sh", script);
        set_button_sensitive(true);
        press();
    }
};

TEST_F(KeptBase, AfterTheScriptSucceedsThePackageGetsASecondName)
{
    press_with_script("exit 0\n");
    EXPECT_EQ((Names{"tool-1.1.tar", ".upgrade-base"}), files_in(work)) << said;
    struct stat package = stat_of(work / "tool-1.1.tar"), base = stat_of(work / ".upgrade-base");
    EXPECT_EQ(package.st_ino, base.st_ino) << "a hard link, no copy";
    EXPECT_EQ(2u, base.st_nlink);
}

TEST_F(KeptBase, AfterAFailedScriptNoneIsKept)
{
    press_with_script("exit 3\n");
    EXPECT_EQ(Names{"tool-1.1.tar"}, files_in(work));
}

TEST_F(KeptBase, ALinkPlantedAtItsNameIsNotFollowed)
{
    write_file(root / "victim", "the user's file");
    fs::create_symlink(root / "victim", work / ".upgrade-base");
    press_with_script("exit 0\n");
    EXPECT_EQ("the user's file", read_file(root / "victim"));
    EXPECT_EQ(stat_of(work / "tool-1.1.tar").st_ino, stat_of(work / ".upgrade-base").st_ino);
}

// The next release comes from a server of the test's own, which counts
// the bytes it is asked for.
class Release {
public:
    // The handlers capture this and read the members on the server's threads, so the strings are
    // set before start() and the object has to stay where it is.
    Release(const std::string &name, const std::string &package, const std::string &index)
        : name_(name), package_(package), index_(index)
    {
        server_.http().Get("/" + name, [this](const httplib::Request &req, httplib::Response &res) {
            if (req.ranges.empty())
                whole_requests++;
            // Both ends of a range are included, hence the + 1: bytes 0 to 99 count as 100.
            for (const auto &[first, last] : req.ranges)
                range_bytes += last - first + 1;
            res.set_content(package_, "application/x-tar");
        });
        server_.http().Get("/" + name + ".index", [this](const httplib::Request &, httplib::Response &res) {
            res.set_content(index_, "text/plain");
        });
        server_.start();
    }

    // Sizes and digests are computed from the very strings the handlers serve, so document,
    // package and index agree.
    std::string document() const
    {
        return "{\"lastest-version\": \"1.2\", \"url\": \"" + server_.url("/" + name_) +
               "\", \"descriptor\": \"d\", \"sha256\": \"" + sha256_hex(package_) +
               "\", \"size\": " + std::to_string(package_.size()) + ", \"index\": \"" +
               server_.url("/" + name_ + ".index") + "\", \"index-size\": " + std::to_string(index_.size()) +
               ", \"index-sha256\": \"" + sha256_hex(index_) + "\"}";
    }

    std::atomic<long long> range_bytes{0};
    std::atomic<int> whole_requests{0};

private:
    TestServer server_;
    std::string name_, package_, index_;
};


TEST_F(KeptBase, TheNextUpgradeFetchesOnlyWhatChanged)
{
    // A release whose file name carries no version takes the installed
    // package's name: the base keeps the old bytes under its own.
    for (const std::string name : {"tool-1.2.tar", "tool-1.1.tar"}) {
        SCOPED_TRACE(name);
        // Clears what the previous pass left, so that each pass starts from a fresh 1.1
        // installation; the document is set back to 1.1 for the same reason.
        for (const char *file : {"tool-1.1.tar", "tool-1.2.tar", ".upgrade-base"})
            fs::remove(work / file);
        site.publish(plain_document("1.1", site.package_url("tool-1.1.tar")), first);
        press_with_script("exit 0\n");
        ASSERT_TRUE(fs::exists(work / ".upgrade-base"));

        std::string second = first;
        // Replaces 4000 bytes at offset 1 MiB with as many others, so the length stays 3 MiB and
        // all other bytes keep their offsets.
        second.replace(1 << 20, 4000, make_package(4000, 8));
        Release release(name, second, index_text(second));
        site.set_document(release.document());
        install_recording_script(inst);
        // Drops the output of the first upgrade, so the search below sees only the second.
        said.clear();
        // The recording script is read back and written again unchanged, just to go through the
        // same helper.
        press_with_script(read_file(inst / "upgrade_install.sh"));

        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of package.
        EXPECT_TRUE(script_received(inst) == second) << "the script got the new package whole";
        EXPECT_EQ(std::string::npos, said.find("not possible")) << said;
        EXPECT_EQ(0, release.whole_requests.load());
        EXPECT_GT(release.range_bytes.load(), 0);
        // Two chunks of 256 KiB are 524288 bytes, a sixth of the 3 MiB package.
        EXPECT_LE(release.range_bytes.load(), 2 * 256 * 1024) << "at most the chunks around the change";
        EXPECT_EQ(stat_of(work / name).st_ino, stat_of(work / ".upgrade-base").st_ino)
            << "the new package is the next base";
        // In the second pass name is tool-1.1.tar itself, so only two different names are
        // expected.
        EXPECT_EQ((Names{"tool-1.1.tar", name, ".upgrade-base"}), files_in(work));
    }
}

}  // namespace
