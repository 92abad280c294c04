// The base kept for the next upgrade: a second name for the installed
// package, kept only after an install script that succeeded, and used by
// the next upgrade to fetch only what changed.
#include "bytes.h"
#include "chunks.h"
#include "common/console.h"
#include "delta/base.h"
#include "delta/base_folder.h"
#include "delta/base_index.h"
#include "format/chunk_index.h"
#include "gui/widgets.h"
#include "http_server.h"
#include "installation.h"
#include "recording_script.h"
#include "temp_dir.h"
#include "updater_fixture.h"
#include "updater_window.h"
#include "upgrade/install_script.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link is described itself and not its target; the checks for a regular
// file depend on that. If the call fails, the test is marked as failed and an all-zero record
// comes back.
struct stat stat_of(const fs::path &path)
{
    struct stat st = {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

// The base: one more name for the installed package, kept with the care
// of every file of the updater's own.
class Base : public testing::Test {
protected:
    void SetUp() override { console_capture = &said; }
    void TearDown() override { console_capture = nullptr; }


    // Package and base share one directory, where open_base and keep_base look for the base beside
    // the package's path. A hard link could not cross to another file system anyway.
    ScopedTempDir dir{"base"};
    std::string said;
};

TEST_F(Base, IsASecondNameForThePackageAndReplacesTheOld)
{
    // A file of its own with other bytes, so the equal inode numbers below can only come from
    // replacing it.
    write_file(dir / ".upgrade-base", "the old base");
    write_file(dir / "new.tar", "the package");
    // Sets the mode whatever the umask is. Both names lead to one inode, so the base must show the
    // same 0600.
    chmod((dir / "new.tar").c_str(), 0600);
    ASSERT_TRUE(keep_base((dir / "new.tar").c_str()));
    struct stat package = stat_of(dir / "new.tar"), base = stat_of(dir / ".upgrade-base");
    EXPECT_EQ(package.st_ino, base.st_ino) << "no second copy";
    EXPECT_EQ(2u, base.st_nlink);
    EXPECT_EQ(0600u, base.st_mode & 07777);
    EXPECT_EQ("", said);

    // Two links are the normal state after keep_base, the package and its base, so open_base must
    // accept that count.
    struct stat opened;
    EXPECT_TRUE(open_base((dir / "new.tar").c_str(), &opened).is_open())
        << "the package's own name beside it is expected";
}

TEST_F(Base, ALinkAtItsNameIsReplacedNotFollowed)
{
    write_file(dir / "victim", "not to be touched");
    fs::create_symlink(dir / "victim", dir / ".upgrade-base");
    write_file(dir / "new.tar", "the package");
    ASSERT_TRUE(keep_base((dir / "new.tar").c_str()));
    // Had the link been followed, the victim would have been changed or become the base.
    EXPECT_EQ("not to be touched", read_file(dir / "victim"));
    EXPECT_TRUE(S_ISREG(stat_of(dir / ".upgrade-base").st_mode));
    EXPECT_EQ(stat_of(dir / "new.tar").st_ino, stat_of(dir / ".upgrade-base").st_ino);
}

TEST_F(Base, APackageWithAnotherNameIsNotKept)
{
    write_file(dir / "new.tar", "the package");
    // With this name the package already has two links before it is kept, and the base would be a
    // third, one more than open_base accepts.
    fs::create_hard_link(dir / "new.tar", dir / "somewhere else");
    write_file(dir / ".upgrade-base", "the old base");
    // The refusal is reported on the console, and the old base is gone all the same: no base is
    // left, rather than one that belongs to an earlier package.
    EXPECT_FALSE(keep_base((dir / "new.tar").c_str()));
    EXPECT_EQ("cannot keep " + (dir / "new.tar").string() + " as the base for the next upgrade.\n", said);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".upgrade-base"))) << "the old base went first";
}

// Each upgrade would leave a whole package in the working directory: the
// one installed before goes once the new base stands, but only while it is
// still the very file the old base was, as its saved index names it.
TEST_F(Base, ThePackageInstalledBeforeGoesWithItsBase)
{
    struct {
        const char *name;
        const char *new_name;
        std::function<void(const fs::path &)> after_first;  // what the user did meanwhile
        Names left;
    } cases[] = {
        {"removed", "new.tar", [](const fs::path &) {}, {"new.tar", ".upgrade-base", ".upgrade-base.index"}},
        {"the_users_file_at_its_name_stays", "new.tar",
         [](const fs::path &d) {
             fs::remove(d / "old.tar");
             write_file(d / "old.tar", "the user's own");
         },
         {"old.tar", "new.tar", ".upgrade-base", ".upgrade-base.index"}},
        {"a_name_the_user_gave_it_keeps_both", "new.tar",
         [](const fs::path &d) { fs::create_hard_link(d / "old.tar", d / "kept by me.tar"); },
         {"old.tar", "kept by me.tar", "new.tar", ".upgrade-base", ".upgrade-base.index"}},
        {"the_same_name_again", "old.tar",
         [](const fs::path &d) {
             fs::remove(d / "old.tar");
             write_file(d / "old.tar", "the next package");
         },
         {"old.tar", ".upgrade-base", ".upgrade-base.index"}},
        {"written_since_stays", "new.tar",
         [](const fs::path &d) {
             timespec later[2] = {{0, UTIME_OMIT}, {stat_of(d / "old.tar").st_mtim.tv_sec + 5, 0}};
             ASSERT_EQ(0, utimensat(AT_FDCWD, (d / "old.tar").c_str(), later, 0));
         },
         {"old.tar", "new.tar", ".upgrade-base", ".upgrade-base.index"}},
        {"without_its_index_it_is_not_proved_ours", "new.tar",
         [](const fs::path &d) { fs::remove(d / ".upgrade-base.index"); },
         {"old.tar", "new.tar", ".upgrade-base"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir work{"previous"};
        write_file(work / "old.tar", "the package before");
        ASSERT_TRUE(keep_base((work / "old.tar").c_str()));
        ASSERT_TRUE(keep_base_index((work / "old.tar").c_str(), nullptr, [] { return true; }));
        c.after_first(work.path());
        const std::string user_text = read_file(work / "old.tar");
        if (!fs::exists(work / c.new_name))
            write_file(work / c.new_name, "the package");
        ASSERT_TRUE(keep_base((work / c.new_name).c_str())) << said;
        EXPECT_EQ(c.left, files_in(work.path()));
        if (fs::exists(work / "old.tar")) {
            EXPECT_EQ(user_text, read_file(work / "old.tar"));
        }
        EXPECT_EQ(stat_of(work / c.new_name).st_ino, stat_of(work / ".upgrade-base").st_ino);
    }
}

// A second name for a file of the user's, put at the base's name, has the
// owner and the count of names of a base: the file must never be taken for
// the package installed before and removed with it.
TEST_F(Base, APlantedSecondNameLeavesTheUsersFileAlone)
{
    const auto plant = [](const fs::path &d) {
        fs::remove(d / ".upgrade-base");
        fs::create_hard_link(d / "notes.txt", d / ".upgrade-base");
    };
    struct {
        const char *name;
        std::function<void(const fs::path &)> before_next;
        Names left;
    } cases[] = {
        {"in_place_of_a_kept_base",
         [&](const fs::path &d) {
             write_file(d / "old.tar", "the package before");
             ASSERT_TRUE(keep_base((d / "old.tar").c_str()));
             ASSERT_TRUE(keep_base_index((d / "old.tar").c_str(), nullptr, [] { return true; }));
             plant(d);
         },
         {"notes.txt", "old.tar", "new.tar", ".upgrade-base", ".upgrade-base.index"}},
        {"before_any_base", plant, {"notes.txt", "new.tar", ".upgrade-base"}},
        {"after_the_base_was_kept_before_its_index",
         [&](const fs::path &d) {
             write_file(d / "old.tar", "the package before");
             ASSERT_TRUE(keep_base((d / "old.tar").c_str()));
             plant(d);
             EXPECT_FALSE(keep_base_index((d / "old.tar").c_str(), nullptr, [] { return true; }))
                 << "the user's file is not indexed as the base";
         },
         {"notes.txt", "old.tar", "new.tar", ".upgrade-base"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir work{"planted"};
        write_file(work / "notes.txt", "the user's notes");
        c.before_next(work.path());
        write_file(work / "new.tar", "the package");
        ASSERT_TRUE(keep_base((work / "new.tar").c_str())) << said;
        EXPECT_EQ(c.left, files_in(work.path()));
        EXPECT_EQ("the user's notes", read_file(work / "notes.txt"));
        EXPECT_EQ(1u, stat_of(work / "notes.txt").st_nlink);
        EXPECT_EQ(stat_of(work / "new.tar").st_ino, stat_of(work / ".upgrade-base").st_ino);
    }
}

TEST_F(Base, OnlyARegularFileOfOursWithFewNamesIsOpened)
{
    // Only the path matters: new.tar is never written in this test, and the refusals are about
    // what stands at the base's name.
    const std::string package = (dir / "new.tar").string();
    struct stat st;
    EXPECT_FALSE(open_base(package.c_str(), &st).is_open()) << "none yet";

    write_file(dir / "target", "bytes");
    fs::create_symlink(dir / "target", dir / ".upgrade-base");
    EXPECT_FALSE(open_base(package.c_str(), &st).is_open()) << "a link";
    fs::remove(dir / ".upgrade-base");

    // A plain open for reading would wait until someone opens the FIFO for writing, and the test
    // would hang here.
    ASSERT_EQ(0, mkfifo((dir / ".upgrade-base").c_str(), 0600));
    EXPECT_FALSE(open_base(package.c_str(), &st).is_open()) << "a FIFO, without waiting on it";
    fs::remove(dir / ".upgrade-base");

    write_file(dir / ".upgrade-base", "bytes");
    // With these two the base has three names, one above the two that a package and its base
    // account for.
    fs::create_hard_link(dir / ".upgrade-base", dir / "one");
    fs::create_hard_link(dir / ".upgrade-base", dir / "two");
    EXPECT_FALSE(open_base(package.c_str(), &st).is_open()) << "three names";
}

// The base's index: saved as the updater's own file, believed only while
// it names the very base beside it.
class BaseIndex : public Base {
protected:
    // Leaves a kept base but no index, which each test then makes in its own way. The console
    // capture of Base comes first, so that messages of keep_base are caught.
    void SetUp() override
    {
        Base::SetUp();
        write_file(dir / "new.tar", bytes);
        ASSERT_TRUE(keep_base(package.c_str()));
    }

    // Empty both when the base cannot be opened and when its index is not believed. The record
    // that open_base fills in is what the index is checked against.
    std::optional<chunk_index> kept() const
    {
        struct stat st;
        if (!open_base(package.c_str(), &st).is_open())
            return std::nullopt;
        return kept_base_index(package.c_str(), st);
    }

    const std::string bytes = make_package(1 << 20, 3);
    const std::string package = (dir / "new.tar").string();
    const fs::path name = dir / ".upgrade-base.index";
    // The answer keep_base_index asks for while chunking: true lets it run to the end, false stops
    // it.
    static bool go_on() { return true; }
};

TEST_F(BaseIndex, IsTheBasesChunksUnlessAGivenOneDescribesIt)
{
    // The expected index is computed straight from the bytes, apart from the file that
    // keep_base_index reads.
    const std::optional<chunk_index> of_bytes = index_of(bytes);
    const std::optional<chunk_index> of_other = index_of(make_package(1 << 19, 4));
    ASSERT_TRUE(of_bytes && of_other);
    struct {
        const char *name;
        const chunk_index *known;
    } cases[] = {
        {"chunked_here", nullptr},
        {"given", &*of_bytes},
        {"given_for_another_size", &*of_other},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(keep_base_index(package.c_str(), c.known, go_on));
        ASSERT_TRUE(kept());
        EXPECT_EQ(format_chunk_index(*of_bytes), format_chunk_index(*kept()));
        EXPECT_EQ(0600u, stat_of(name).st_mode & 07777);
    }
    int looks = 0;
    // The callback answers true, true, false for looks of 1, 2 and 3. A final count of 3 shows
    // that it is not asked again after the refusal.
    EXPECT_FALSE(keep_base_index(package.c_str(), nullptr, [&] { return ++looks < 3; }));
    EXPECT_EQ(3, looks) << "the chunking stops when told";
    EXPECT_FALSE(fs::exists(fs::symlink_status(name))) << "the old base's index went first";
}

TEST_F(BaseIndex, WhatHoldsItsNameIsReplacedNeverWrittenThrough)
{
    struct {
        const char *name;
        std::function<void()> plant;
    } cases[] = {
        {"link_to_a_file_of_the_users", [&] { fs::create_symlink(dir / "victim", name); }},
        {"second_name_of_a_file_of_the_users", [&] { fs::create_hard_link(dir / "victim", name); }},
        {"fifo", [&] { ASSERT_EQ(0, mkfifo(name.c_str(), 0600)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew and the index name cleared for each round, so that every plant starts from
        // the same state.
        write_file(dir / "victim", "the user's file");
        fs::remove(name);
        c.plant();
        ASSERT_TRUE(keep_base_index(package.c_str(), nullptr, go_on));
        EXPECT_EQ("the user's file", read_file(dir / "victim"));
        struct stat st = stat_of(name);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // A single link shows that the index is a file of its own. Had the planted hard link been
        // written through, the count would be 2 and the victim changed.
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_TRUE(kept());
    }
}

TEST_F(BaseIndex, IsBelievedOnlyAsTheUpdatersOwnFileNamingThisBase)
{
    ASSERT_TRUE(keep_base_index(package.c_str(), nullptr, go_on));
    // Taken before anything is planted: most cases put these good bytes in the wrong kind of
    // place, so that only the place can be the reason for disbelief.
    const std::string good = read_file(name);
    struct {
        const char *name;
        std::function<void()> plant;
    } cases[] = {
        {"a_link_to_it", [&] {
             write_file(dir / "elsewhere", good);
             fs::create_symlink(dir / "elsewhere", name);
         }},
        {"a_second_name", [&] {
             write_file(dir / "elsewhere", good);
             fs::create_hard_link(dir / "elsewhere", name);
         }},
        {"a_fifo", [&] { ASSERT_EQ(0, mkfifo(name.c_str(), 0600)); }},
        {"cut_short", [&] { write_file(name, good.substr(0, good.size() - 10)); }},
        {"naming_another_file", [&] {
             std::string other = good;
             // The 6 skips the newline, the word and the space, so the character replaced is the
             // first of what identifies the base. The length stays the same.
             other.replace(other.find("\nbase ") + 6, 1, "9");
             write_file(name, other);
         }},
        {"the_base_written_since", [&] {
             // This case has to be the last. Base and package share an inode, so the new time
             // stays with the base, and the good index would be refused in any case that followed.
             write_file(name, good);
             // Same length, new bytes: only its time tells.
             timespec later[2] = {{0, UTIME_OMIT}, {stat_of(dir / "new.tar").st_mtim.tv_sec + 5, 0}};
             ASSERT_EQ(0, utimensat(AT_FDCWD, (dir / "new.tar").c_str(), later, 0));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(name);
        c.plant();
        EXPECT_FALSE(kept());
    }
    fs::remove(name);
    write_file(name, good);
    EXPECT_FALSE(kept()) << "still the base written since";
    // Indexing again records the base as it is now, so the index is believed once more.
    ASSERT_TRUE(keep_base_index(package.c_str(), nullptr, go_on));
    EXPECT_TRUE(kept());
    // Disbelief is silent: none of the refusals above puts a message before the user.
    EXPECT_EQ("", said);
}

// The upgrade action keeps the base once the install script has succeeded.
class KeptBase : public UpdaterFixture {
protected:
    KeptBase() : UpdaterFixture("kept base") {}

    const std::string first = make_package(3 << 20, 5);

    void SetUp() override
    {
        UpdaterFixture::SetUp();
        // Publishes release 1.1 only after the parent has set up, so each test can press the
        // button at once.
        site.publish(plain_document("1.1", site.package_url("tool-1.1.tar")), first);
    }

    // The index kept beside the base is the one of these bytes, and names
    // the base.
    void expect_index_of_base(const std::string &bytes)
    {
        // An ASSERT that fails here leaves only this helper; the test that called it goes on with
        // the failure recorded.
        struct stat st;
        ASSERT_TRUE(open_base((work / "tool-1.1.tar").c_str(), &st).is_open());
        std::optional<chunk_index> kept = kept_base_index((work / "tool-1.1.tar").c_str(), st);
        ASSERT_TRUE(kept);
        EXPECT_EQ(index_text(bytes), format_chunk_index(*kept));
        EXPECT_EQ(0600u, stat_of(work / ".upgrade-base.index").st_mode & 07777);
    }

    // Writes the install script and runs one upgrade. The button is made pressable on each call,
    // since a test may go through more than one upgrade.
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
    EXPECT_EQ((Names{"tool-1.1.tar", ".upgrade-base", ".upgrade-base.index"}), files_in(work)) << said;
    // The size of a package is not spent twice on disk: one inode must carry both names.
    struct stat package = stat_of(work / "tool-1.1.tar"), base = stat_of(work / ".upgrade-base");
    EXPECT_EQ(package.st_ino, base.st_ino) << "a hard link, no copy";
    EXPECT_EQ(2u, base.st_nlink);
    // Chunked here after the whole download, so the next upgrade need not.
    expect_index_of_base(first);
}

TEST_F(KeptBase, AWindowClosedBeforeTheBaseIsIndexedLeavesNoIndex)
{
    // While the script runs (the window answers meanwhile), the user closes
    // the window: the script goes on and the base is kept, but its indexing
    // is left to the next upgrade.
    // The script ends once the window is closed: it waits for the test's go.
    const fs::path mark = root / "script ran", go = root / "go";
    write_file(inst / "upgrade_install.sh", "touch '" + mark.string() + "'\nwhile [ ! -e '" + go.string() +
                                                "' ]; do sleep 0.01; done\nexit 0\n");
    set_button_sensitive(true);
    start_upgrade();
    ASSERT_TRUE(install_running()) << said;
    close_updater_window();
    write_file(go, "");
    wait_for_install();
    ASSERT_TRUE(fs::exists(mark));
    EXPECT_EQ((Names{"tool-1.1.tar", ".upgrade-base"}), files_in(work)) << said;
}

TEST_F(KeptBase, ALinkPlantedAtItsNameIsNotFollowed)
{
    write_file(root / "victim", "the user's file");
    fs::create_symlink(root / "victim", work / ".upgrade-base");
    // The same rule as for keep_base alone, here along the full path from the button to the kept
    // base.
    press_with_script("exit 0\n");
    EXPECT_EQ("the user's file", read_file(root / "victim"));
    EXPECT_EQ(stat_of(work / "tool-1.1.tar").st_ino, stat_of(work / ".upgrade-base").st_ino);
}

// The next release comes from a server of the test's own, which counts
// the bytes it is asked for.
class Release {
public:
    Release(const std::string &name, const std::string &package, const std::string &index)
        : name_(name), package_(package), index_(index)
    {
        server_.http().Get("/" + name, [this](const test_http::Request &req, test_http::Response &res) {
            if (req.ranges.empty())
                whole_requests++;
            for (const auto &[first, last] : req.ranges)
                range_bytes += last - first + 1;
            res.set_content(package_, "application/x-tar");
        });
        server_.http().Get("/" + name + ".index", [this](const test_http::Request &, test_http::Response &res) {
            res.set_content(index_, "text/plain");
        });
        server_.start();
    }

    // Sizes and hashes are computed from the very strings the server hands out, so the document
    // always agrees with them.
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
    std::string name_, package_, index_;
    // Last, so that it stops before anything its handlers read goes.
    TestServer server_;
};


TEST_F(KeptBase, TheNextUpgradeFetchesOnlyWhatChanged)
{
    // A release whose file name carries no version takes the installed
    // package's name: the base keeps the old bytes under its own.
    for (const std::string name : {"tool-1.2.tar", "tool-1.1.tar"}) {
        SCOPED_TRACE(name);
        // The second round must not find the first one's files, or its base would come from the
        // wrong upgrade. Removing a missing file is no error.
        for (const char *file : {"tool-1.1.tar", "tool-1.2.tar", ".upgrade-base", ".upgrade-base.index"})
            fs::remove(work / file);
        // The round before left the site with the document of 1.2, so 1.1 is published again to be
        // installed first.
        site.publish(plain_document("1.1", site.package_url("tool-1.1.tar")), first);
        press_with_script("exit 0\n");
        ASSERT_TRUE(fs::exists(work / ".upgrade-base"));

        std::string second = first;
        // Replaces 4000 bytes at 1 MiB by as many others. Nothing after them moves, so only chunks
        // that touch this stretch can differ.
        second.replace(1 << 20, 4000, make_package(4000, 8));
        Release release(name, second, index_text(second));
        site.set_document(release.document());
        install_recording_script(inst);
        // Drops the messages of the first upgrade, so the check below concerns the second one
        // only.
        said.clear();
        // Passes the recording script's own text back in, because press_with_script writes the
        // script file anew each time.
        press_with_script(read_file(inst / "upgrade_install.sh"));

        EXPECT_TRUE(script_received(inst) == second) << "the script got the new package whole";
        EXPECT_EQ(std::string::npos, said.find("not possible")) << said;
        // Together with the count of range bytes this shows that the old base was used: no whole
        // download, but something fetched.
        EXPECT_EQ(0, release.whole_requests.load());
        EXPECT_GT(release.range_bytes.load(), 0);
        // 524288 bytes, a sixth of the 3 MiB package. A change this short can lie across the
        // border of two chunks, hence the factor of two.
        EXPECT_LE(release.range_bytes.load(), 2 * 256 * 1024) << "at most the chunks around the change";
        EXPECT_EQ(stat_of(work / name).st_ino, stat_of(work / ".upgrade-base").st_ino)
            << "the new package is the next base";
        EXPECT_EQ((Names{name, ".upgrade-base", ".upgrade-base.index"}), files_in(work))
            << "the package installed before has gone with its base";
        // The index it was assembled by, every chunk of it checked, is the
        // new base's.
        std::optional<chunk_index> kept = kept_base_index((work / name).c_str(), stat_of(work / ".upgrade-base"));
        ASSERT_TRUE(kept);
        EXPECT_EQ(index_text(second), format_chunk_index(*kept));
    }
}

// The attack for real: between two upgrades, the base's name is made a
// second name of the user's notes. The next upgrade installs the new
// package and leaves the notes whole.
TEST_F(KeptBase, ASecondNamePlantedAtItsNameSurvivesTheNextUpgrade)
{
    press_with_script("exit 0\n");
    ASSERT_TRUE(fs::exists(work / ".upgrade-base.index")) << said;
    write_file(work / "notes.txt", "the user's notes");
    fs::remove(work / ".upgrade-base");
    fs::create_hard_link(work / "notes.txt", work / ".upgrade-base");

    std::string second = first;
    second.replace(1 << 20, 4000, make_package(4000, 8));
    Release release("tool-1.2.tar", second, index_text(second));
    site.set_document(release.document());
    install_recording_script(inst);
    said.clear();
    press_with_script(read_file(inst / "upgrade_install.sh"));

    EXPECT_TRUE(script_received(inst) == second) << said;
    EXPECT_EQ("the user's notes", read_file(work / "notes.txt"));
    EXPECT_EQ(1u, stat_of(work / "notes.txt").st_nlink);
    EXPECT_EQ(stat_of(work / "tool-1.2.tar").st_ino, stat_of(work / ".upgrade-base").st_ino);
    EXPECT_TRUE(fs::exists(work / "tool-1.1.tar")) << "not proved the updater's own, so kept";
}

// ---- Where the base is kept ---------------------------------------------

// Sets an environment variable, or unsets it for nullptr, while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        if (const char *old = getenv(name))
            old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    std::optional<std::string> old_;
};

mode_t mode_of(const fs::path &path)
{
    return stat_of(path).st_mode & 07777;
}

// The installation's folder in the user's cache, opened with HOME at
// dir/home and XDG_CACHE_HOME as each case sets it.
class BaseFolder : public Base {
protected:
    void SetUp() override
    {
        Base::SetUp();
        fs::create_directories(home);
        fs::create_directories(inst);
    }
    void TearDown() override
    {
        keep_bases_in("");
        Base::TearDown();
    }

    std::string name() const { return base_folder_name(fs::canonical(inst).string()); }
    std::string home_cache() const { return (home / ".cache").string(); }

    fs::path home = dir / "home";
    fs::path inst = dir / "tool dir";
    ScopedEnv home_env{"HOME", home.c_str()};
};

TEST(BaseFolderName, IsTheInstallationsLastComponentMadeSafeAndItsDigest)
{
    struct {
        const char *resolved;
        std::string shown;
    } cases[] = {
        {"/opt/My Tool", "My_Tool"},
        {"/home/ann/tools/editor-2.1", "editor-2.1"},
        {"/srv/.hidden", "_hidden"},
        {"/", "installation"},
        {"/opt/t\xc3\xa9l\xc3\xa9", "t__l__"},
        {"/opt/a;rm -rf ~", "a_rm_-rf__"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.shown + "-" + sha256_hex(std::string(c.resolved)).substr(0, 16), base_folder_name(c.resolved)) << c.resolved;
    EXPECT_NE(base_folder_name("/a/tool"), base_folder_name("/b/tool")) << "one name, two installations";
}

// XDG_CACHE_HOME is taken when it is an absolute path to a directory of
// the user's (made when missing); anything else gives way to ~/.cache.
TEST_F(BaseFolder, IsInTheCacheTheEnvironmentNamesOrElseInHomesCache)
{
    struct Case {
        const char *name;
        std::function<std::string(const fs::path &)> xdg;  // its value, from dir; "" unsets it
        bool own;                                           // XDG_CACHE_HOME is used
        std::string why;                                    // why not, on the console
    };
    const Case cases[] = {
        {"unset", [](const fs::path &) { return ""; }, false, ""},
        {"relative", [](const fs::path &) { return "relative/cache"; }, false, ""},
        {"missing", [](const fs::path &d) { return (d / "fresh cache").string(); }, true, ""},
        {"usable", [](const fs::path &d) { fs::create_directories(d / "cache"); return (d / "cache").string(); },
         true, ""},
        {"a_file",
         [](const fs::path &d) { write_file(d / "a file", ""); return (d / "a file").string(); }, false,
         "is not a directory"},
        {"another_users",
         [](const fs::path &d) {
             fs::create_directories(d / "theirs");
             EXPECT_EQ(0, chown((d / "theirs").c_str(), 65534, 65534));
             return (d / "theirs").string();
         },
         false, "belongs to another user"},
        {"others_may_write",
         [](const fs::path &d) {
             fs::create_directories(d / "shared");
             fs::permissions(d / "shared", fs::perms::all);
             return (d / "shared").string();
         },
         false, "can be written by other users"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (geteuid() != 0 && std::string(c.name) == "another_users")
            continue;
        ScopedTempDir scratch{"xdg"};
        const std::string xdg = c.xdg(scratch.path());
        ScopedEnv env("XDG_CACHE_HOME", xdg.empty() ? nullptr : xdg.c_str());
        said.clear();
        std::optional<std::string> folder = open_base_folder(inst.c_str());
        const fs::path cache = c.own ? fs::path(xdg) : home / ".cache";
        EXPECT_EQ((cache / "upgrade" / name()).string() + "/", folder.value_or("")) << said;
        EXPECT_EQ(c.why.empty() ? "" : "XDG_CACHE_HOME " + xdg + " " + c.why + ": " + home_cache() +
                                           " is used instead.\n",
                  said);
        for (const fs::path &made : {cache / "upgrade", cache / "upgrade" / name()})
            EXPECT_EQ(0700u, mode_of(made)) << made;
        if (!c.own || std::string(c.name) == "missing") {
            EXPECT_EQ(0700u, mode_of(cache)) << "made by the updater";
        }
        fs::remove_all(home / ".cache");
    }
}

// The same installation reached through a link keeps the same folder.
TEST_F(BaseFolder, IsTheResolvedInstallations)
{
    ScopedEnv env("XDG_CACHE_HOME", nullptr);
    fs::create_directory_symlink(inst, dir / "link to tool");
    EXPECT_EQ(open_base_folder(inst.c_str()), open_base_folder((dir / "link to tool").c_str()));
}

// A cache another may change, or anything but a directory of the user's at
// one of the updater's names, is refused with one line: no base is kept,
// and nothing is made or followed there.
TEST_F(BaseFolder, ACacheOthersCouldChangeOrAPlantedNameIsRefused)
{
    struct Case {
        const char *name;
        std::function<fs::path(const fs::path &cache, const fs::path &folder)> plant;  // what is refused
        const char *why;
    };
    const fs::path elsewhere = dir / "elsewhere";
    auto link_at = [elsewhere](const fs::path &at) {
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(elsewhere, at);
        return at;
    };
    auto owned_by_another = [](const fs::path &at) {
        fs::create_directories(at);
        EXPECT_EQ(0, chown(at.c_str(), 65534, 65534));
        return at;
    };
    const Case cases[] = {
        {"cache_of_another_user", [&](const fs::path &c, const fs::path &) { return owned_by_another(c); },
         "belongs to another user"},
        {"cache_others_may_write",
         [](const fs::path &c, const fs::path &) {
             fs::create_directories(c);
             fs::permissions(c, fs::perms::all);
             return c;
         },
         "can be written by other users"},
        {"link_at_the_updaters_folder",
         [&](const fs::path &c, const fs::path &) { return link_at(c / "upgrade"); }, "is not a directory"},
        {"link_at_the_installations_folder",
         [&](const fs::path &, const fs::path &f) { return link_at(f); }, "is not a directory"},
        {"fifo_at_the_installations_folder",
         [](const fs::path &, const fs::path &f) {
             fs::create_directories(f.parent_path());
             EXPECT_EQ(0, mkfifo(f.c_str(), 0600));
             return f;
         },
         "is not a directory"},
        {"installations_folder_of_another_user",
         [&](const fs::path &, const fs::path &f) { return owned_by_another(f); }, "belongs to another user"},
    };
    ScopedEnv env("XDG_CACHE_HOME", nullptr);
    const fs::path cache = home / ".cache", folder = cache / "upgrade" / name();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (geteuid() != 0 && std::string(c.why) == "belongs to another user")
            continue;
        fs::create_directories(elsewhere);
        const fs::path refused = c.plant(cache, folder);
        said.clear();
        EXPECT_EQ(std::nullopt, open_base_folder(inst.c_str()));
        EXPECT_EQ("the cache directory " + refused.string() + " " + c.why +
                      ": no base is kept for the next upgrade.\n",
                  said);
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing made through a link";
        fs::remove_all(cache);
        fs::remove_all(elsewhere);
    }
}

// With its folder refused, the upgrade goes on without a base: none is
// read and none is kept, anywhere.
TEST_F(BaseFolder, WithoutAFolderNoBaseIsKeptOrRead)
{
    const fs::path work = dir / "work";
    fs::create_directories(work);
    write_file(work / "new.tar", "the package");
    keep_bases_in("");
    ASSERT_TRUE(keep_base((work / "new.tar").c_str()));
    keep_no_base();
    struct stat st;
    EXPECT_FALSE(open_base((work / "new.tar").c_str(), &st).is_open());
    EXPECT_FALSE(open_old_base((work / "new.tar").c_str(), &st).is_open());
    write_file(work / "newer.tar", "the next package");
    EXPECT_FALSE(keep_base((work / "newer.tar").c_str()));
    EXPECT_FALSE(keep_base_index((work / "newer.tar").c_str(), nullptr, [] { return true; }));
    EXPECT_EQ((Names{"new.tar", "newer.tar", ".upgrade-base"}), files_in(work));
    EXPECT_EQ("", said);
}

// In the folder, the base's name is taken over by the base as beside the
// package: a FIFO there is neither opened nor waited on, only replaced.
TEST_F(BaseFolder, AFifoAtTheBasesNameIsReplacedWithoutWaiting)
{
    ScopedEnv env("XDG_CACHE_HOME", nullptr);
    keep_bases_of(inst.string());
    const fs::path package = dir / "new.tar";
    write_file(package, "the package");
    const fs::path folder = home / ".cache" / "upgrade" / name();
    fs::create_directories(folder);
    ASSERT_EQ(0, mkfifo((folder / ".upgrade-base").c_str(), 0600));
    struct stat st;
    EXPECT_FALSE(open_base(package.c_str(), &st).is_open());
    ASSERT_TRUE(keep_base(package.c_str())) << said;
    EXPECT_EQ(stat_of(package).st_ino, stat_of(folder / ".upgrade-base").st_ino);
    EXPECT_EQ((Names{"home", "tool dir", "new.tar"}), files_in(dir.path()));
}

// A base an earlier updater kept in the working directory, taken into the
// installation's folder with the index it was judged by.
class OldBase : public BaseFolder {
protected:
    void SetUp() override
    {
        BaseFolder::SetUp();
        keep_old_base(work);
    }

    // As the earlier updater left old.tar installed: the base and its index
    // beside it.
    void keep_old_base(const fs::path &in)
    {
        fs::create_directories(in);
        write_file(in / "old.tar", make_package(300000, 3));
        chmod((in / "old.tar").c_str(), 0600);
        keep_bases_in("");
        ASSERT_TRUE(keep_base((in / "old.tar").c_str()));
        ASSERT_TRUE(keep_base_index((in / "old.tar").c_str(), nullptr, [] { return true; }));
        keep_bases_in(folder.string() + "/");
        fs::create_directories(folder);
    }

    // Takes over the old base beside the package new.tar in `in`.
    bool take_over(const fs::path &in)
    {
        const std::string package = (in / "new.tar").string();
        struct stat st;
        fd_owner old = open_old_base(package.c_str(), &st);
        if (!old.is_open())
            return false;
        std::optional<chunk_index> held = old_base_index(package.c_str(), st);
        EXPECT_TRUE(held);
        bytes = read_file(in / ".upgrade-base");
        return held && take_over_old_base(package.c_str(), old.get(), st, *held);
    }

    void expect_taken_over()
    {
        const std::string package = (work / "new.tar").string();
        struct stat st;
        ASSERT_TRUE(open_base(package.c_str(), &st).is_open()) << said;
        EXPECT_TRUE(kept_base_index(package.c_str(), st)) << "its index came with it, naming it";
        EXPECT_TRUE(read_file(folder / ".upgrade-base") == bytes);
        EXPECT_EQ(0600u, mode_of(folder / ".upgrade-base"));
    }

    fs::path work = dir / "work";
    fs::path folder = dir / "cache" / "the tool";
    std::string bytes;
};

TEST_F(OldBase, IsMovedIntoTheFolderOnce)
{
    ASSERT_TRUE(take_over(work)) << said;
    expect_taken_over();
    EXPECT_EQ(stat_of(work / "old.tar").st_ino, stat_of(folder / ".upgrade-base").st_ino) << "renamed, not copied";
    EXPECT_EQ(Names{"old.tar"}, files_in(work)) << "the package it was goes with the next base";
    EXPECT_EQ("", said);
    EXPECT_FALSE(take_over(work)) << "nothing is left to take";
}

TEST_F(OldBase, StaysWhenTheFolderHasABaseOrItsIndexDoesNotNameIt)
{
    write_file(folder / ".upgrade-base", "this installation's own");
    EXPECT_FALSE(take_over(work));
    EXPECT_EQ("this installation's own", read_file(folder / ".upgrade-base"));
    fs::remove(folder / ".upgrade-base");
    write_file(work / ".upgrade-base.index", "upgrade base index v1\nbase 1 2 3 4 5\n");
    EXPECT_FALSE(take_over(work)) << "not proved the updater's own";
    EXPECT_EQ((Names{"old.tar", ".upgrade-base", ".upgrade-base.index"}), files_in(work));
    EXPECT_TRUE(files_in(folder).empty());
}

// From another file system the old base is copied; with no second name
// left, the package it was goes too, or it would stay for good.
TEST_F(OldBase, FromAnotherFileSystemIsCopiedAndThePackageGoes)
{
    ScopedTempDir shm{"/dev/shm/old base"};
    struct stat a, b;
    if (stat("/dev/shm", &a) != 0 || stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    work = shm / "work";
    keep_old_base(work);
    ASSERT_TRUE(take_over(work)) << said;
    expect_taken_over();
    EXPECT_TRUE(files_in(work).empty());
}

// A base in a folder on another file system than the package is a copy;
// its index names the package it was copied from, which goes once the next
// base stands, as the second name of a linked base does, unless it was
// changed since.
TEST_F(BaseFolder, ACopiedBaseLetsThePackageItWasGoWithIt)
{
    ScopedTempDir shm{"/dev/shm/base folder"};
    struct stat a, b;
    if (stat(shm.path().c_str(), &a) != 0 || stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    keep_bases_in(shm.str() + "/");
    const fs::path work = dir / "work";
    fs::create_directories(work);
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed since" : "as installed");
        write_file(work / "old.tar", "the package installed before");
        ASSERT_TRUE(keep_base((work / "old.tar").c_str())) << said;
        EXPECT_EQ(1u, stat_of(shm / ".upgrade-base").st_nlink) << "a copy";
        ASSERT_TRUE(keep_base_index((work / "old.tar").c_str(), nullptr, [] { return true; }));
        if (changed)
            write_file(work / "old.tar", "the user's own now");
        write_file(work / "new.tar", "the package");
        ASSERT_TRUE(keep_base((work / "new.tar").c_str())) << said;
        EXPECT_EQ((changed ? Names{"old.tar", "new.tar"} : Names{"new.tar"}), files_in(work));
        struct stat st;
        ASSERT_TRUE(keep_base_index((work / "new.tar").c_str(), nullptr, [] { return true; }));
        ASSERT_TRUE(open_base((work / "new.tar").c_str(), &st).is_open());
        EXPECT_TRUE(kept_base_index((work / "new.tar").c_str(), st)) << "the package's line is read past";
        fs::remove(work / "new.tar");
        fs::remove(work / "old.tar");
    }
}

}  // namespace
