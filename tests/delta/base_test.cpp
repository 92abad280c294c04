// The base kept for the next upgrade: a second name for the installed
// package, kept only after an install script that succeeded, and used by
// the next upgrade to fetch only what changed.
#include "bytes.h"
#include "chunks.h"
#include "common/console.h"
#include "delta/base.h"
#include "delta/base_index.h"
#include "format/chunk_index.h"
#include "gui/widgets.h"
#include "http_server.h"
#include "installation.h"
#include "recording_script.h"
#include "temp_dir.h"
#include "updater_fixture.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>

namespace fs = std::filesystem;

namespace {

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


    ScopedTempDir dir{"base"};
    std::string said;
};

TEST_F(Base, IsASecondNameForThePackageAndReplacesTheOld)
{
    write_file(dir / ".upgrade-base", "the old base");
    write_file(dir / "new.tar", "the package");
    chmod((dir / "new.tar").c_str(), 0600);
    ASSERT_TRUE(keep_base((dir / "new.tar").c_str()));
    struct stat package = stat_of(dir / "new.tar"), base = stat_of(dir / ".upgrade-base");
    EXPECT_EQ(package.st_ino, base.st_ino) << "no second copy";
    EXPECT_EQ(2u, base.st_nlink);
    EXPECT_EQ(0600u, base.st_mode & 07777);
    EXPECT_EQ("", said);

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
    EXPECT_EQ("not to be touched", read_file(dir / "victim"));
    EXPECT_TRUE(S_ISREG(stat_of(dir / ".upgrade-base").st_mode));
    EXPECT_EQ(stat_of(dir / "new.tar").st_ino, stat_of(dir / ".upgrade-base").st_ino);
}

TEST_F(Base, APackageWithAnotherNameIsNotKept)
{
    write_file(dir / "new.tar", "the package");
    fs::create_hard_link(dir / "new.tar", dir / "somewhere else");
    write_file(dir / ".upgrade-base", "the old base");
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
    const std::string package = (dir / "new.tar").string();
    struct stat st;
    EXPECT_FALSE(open_base(package.c_str(), &st).is_open()) << "none yet";

    write_file(dir / "target", "bytes");
    fs::create_symlink(dir / "target", dir / ".upgrade-base");
    EXPECT_FALSE(open_base(package.c_str(), &st).is_open()) << "a link";
    fs::remove(dir / ".upgrade-base");

    ASSERT_EQ(0, mkfifo((dir / ".upgrade-base").c_str(), 0600));
    EXPECT_FALSE(open_base(package.c_str(), &st).is_open()) << "a FIFO, without waiting on it";
    fs::remove(dir / ".upgrade-base");

    write_file(dir / ".upgrade-base", "bytes");
    fs::create_hard_link(dir / ".upgrade-base", dir / "one");
    fs::create_hard_link(dir / ".upgrade-base", dir / "two");
    EXPECT_FALSE(open_base(package.c_str(), &st).is_open()) << "three names";
}

// The base's index: saved as the updater's own file, believed only while
// it names the very base beside it.
class BaseIndex : public Base {
protected:
    void SetUp() override
    {
        Base::SetUp();
        write_file(dir / "new.tar", bytes);
        ASSERT_TRUE(keep_base(package.c_str()));
    }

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
    static bool go_on() { return true; }
};

TEST_F(BaseIndex, IsTheBasesChunksUnlessAGivenOneDescribesIt)
{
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
        write_file(dir / "victim", "the user's file");
        fs::remove(name);
        c.plant();
        ASSERT_TRUE(keep_base_index(package.c_str(), nullptr, go_on));
        EXPECT_EQ("the user's file", read_file(dir / "victim"));
        struct stat st = stat_of(name);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_TRUE(kept());
    }
}

TEST_F(BaseIndex, IsBelievedOnlyAsTheUpdatersOwnFileNamingThisBase)
{
    ASSERT_TRUE(keep_base_index(package.c_str(), nullptr, go_on));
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
             other.replace(other.find("\nbase ") + 6, 1, "9");
             write_file(name, other);
         }},
        {"the_base_written_since", [&] {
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
    ASSERT_TRUE(keep_base_index(package.c_str(), nullptr, go_on));
    EXPECT_TRUE(kept());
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
        site.publish(plain_document("1.1", site.package_url("tool-1.1.tar")), first);
    }

    // The index kept beside the base is the one of these bytes, and names
    // the base.
    void expect_index_of_base(const std::string &bytes)
    {
        struct stat st;
        ASSERT_TRUE(open_base((work / "tool-1.1.tar").c_str(), &st).is_open());
        std::optional<chunk_index> kept = kept_base_index((work / "tool-1.1.tar").c_str(), st);
        ASSERT_TRUE(kept);
        EXPECT_EQ(index_text(bytes), format_chunk_index(*kept));
        EXPECT_EQ(0600u, stat_of(work / ".upgrade-base.index").st_mode & 07777);
    }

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
    const fs::path mark = root / "script ran";
    write_file(inst / "upgrade_install.sh", "touch '" + mark.string() + "'\nsleep 0.5\nexit 0\n");
    std::atomic<bool> done{false};
    std::thread user([&] {
        while (!done && !fs::exists(mark))
            usleep(1000);
        if (!done)
            g_idle_add([](gpointer) -> gboolean {
                close_updater_window();
                return G_SOURCE_REMOVE;
            }, nullptr);
    });
    set_button_sensitive(true);
    press();
    done = true;
    user.join();
    ASSERT_TRUE(fs::exists(mark));
    EXPECT_EQ((Names{"tool-1.1.tar", ".upgrade-base"}), files_in(work)) << said;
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
        for (const char *file : {"tool-1.1.tar", "tool-1.2.tar", ".upgrade-base", ".upgrade-base.index"})
            fs::remove(work / file);
        site.publish(plain_document("1.1", site.package_url("tool-1.1.tar")), first);
        press_with_script("exit 0\n");
        ASSERT_TRUE(fs::exists(work / ".upgrade-base"));

        std::string second = first;
        second.replace(1 << 20, 4000, make_package(4000, 8));
        Release release(name, second, index_text(second));
        site.set_document(release.document());
        install_recording_script(inst);
        said.clear();
        press_with_script(read_file(inst / "upgrade_install.sh"));

        EXPECT_TRUE(script_received(inst) == second) << "the script got the new package whole";
        EXPECT_EQ(std::string::npos, said.find("not possible")) << said;
        EXPECT_EQ(0, release.whole_requests.load());
        EXPECT_GT(release.range_bytes.load(), 0);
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

}  // namespace
