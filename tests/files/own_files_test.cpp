// The download's own files (the kept part, its validator, the package name)
// sit under predictable names in a working directory where something else
// may already be waiting: a link to one of the user's files, a FIFO, a hard
// link, another user's file. None of it may be written through, read out,
// waited on for ever or left as the package.
#include "bytes.h"
#include "common/console.h"
#include "common/upgrade_globals.h"
#include "download/download.h"
#include "gui/widgets.h"
#include "http_server.h"
#include "temp_dir.h"
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kName[] = "tool.tar.gz";
const char kVictimText[] = "the user's own notes\nsecond line\n";
const char kVictimFirstLine[] = "the user's own notes";


// What a file descriptor's file holds now, whatever name it has or lost.
std::string contents_of(int fd)
{
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n <= 0)
            return text;
        text.append(buffer, n);
        at += n;
    }
}

// Stands in for whoever is at the far end of a planted FIFO, but only once
// the download has waited on it for seconds: the download is then unblocked
// (and what it writes drained) so that a test fails instead of hanging.
class FifoWatchdog {
public:
    explicit FifoWatchdog(std::vector<fs::path> fifos) : fifos_(std::move(fifos))
    {
        thread_ = std::thread([this] { watch(); });
    }
    ~FifoWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }
    bool had_to_unblock() const { return unblocked_; }

private:
    void watch()
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (ended_.wait_for(lock, 5s, [this] { return done_; }))
                return;
        }
        std::vector<int> fds;
        for (const fs::path &fifo : fifos_) {
            // Opened for both: ends a wait in open() on either side. Then
            // only a reader stays, so that a reading download meets the end
            // of the data and a writing one is drained.
            int both = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (both >= 0)
                close(both);
            if (fd >= 0)
                fds.push_back(fd);
        }
        unblocked_ = !fds.empty();
        char sink[65536];
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (done_)
                    break;
            }
            for (int fd : fds) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) > 0 && read(fd, sink, sizeof sink) < 0)
                    break;
            }
            if (fds.empty())
                std::this_thread::sleep_for(20ms);
        }
        for (int fd : fds)
            close(fd);
    }

    std::vector<fs::path> fifos_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::atomic<bool> unblocked_{false};
    std::thread thread_;
};

// Where the attack is planted and what it is.
enum class Where { part, tag, package };
enum class Plant { link_to_victim, fifo, hard_link_to_victim, foreign_file };

struct Attack {
    const char *name;
    Where where;
    Plant plant;
    bool succeeds;  // else fails with `refusal` and leaves the plant alone
    const char *refusal = "fopen fail.\n";
};

void PrintTo(const Attack &a, std::ostream *os) { *os << a.name; }

const Attack kAttacks[] = {
    {"link_at_part", Where::part, Plant::link_to_victim, true},
    {"link_at_tag", Where::tag, Plant::link_to_victim, true},
    {"fifo_at_part", Where::part, Plant::fifo, true},
    {"fifo_at_tag", Where::tag, Plant::fifo, true},
    {"hard_link_at_part", Where::part, Plant::hard_link_to_victim, true},
    {"foreign_part", Where::part, Plant::foreign_file, true},
    {"link_at_package", Where::package, Plant::link_to_victim, true},
    {"fifo_at_package", Where::package, Plant::fifo, false},
    // The name is another user's to keep: the line says whose it is.
    {"foreign_file_at_package", Where::package, Plant::foreign_file, false,
     "tool.tar.gz in the working directory belongs to another user: not replaced.\n"},
};

// A working directory, a victim file of the user's outside it, and a
// package server that names an ETag and records every request's headers.
class OwnFiles : public testing::Test {
protected:
    ScopedTempDir root{"own files"};
    fs::path work = root / "work";
    fs::path victim = root / "victim";
    std::unique_ptr<ScopedChdir> in_work;
    const std::string package = make_package(256 << 10, 7);
    std::mutex mutex;
    std::vector<std::string> headers_seen;
    std::string said;
    package_facts facts{};
    // Last, so that it stops before anything its handlers read goes.
    TestServer server;

    void SetUp() override
    {
        auto record = [this](const test_http::Request &req) {
            std::string all;
            for (const auto &[name, value] : req.headers)
                all += name + ": " + value + "\n";
            std::lock_guard<std::mutex> lock(mutex);
            headers_seen.push_back(all);
        };
        // Never serves a range: whatever a part holds, the package comes whole.
        server.http().Get("/pkg/tool.tar.gz", [this, record](const test_http::Request &req,
                                                             test_http::Response &res) {
            record(req);
            res.set_header("ETag", "\"v1\"");
            res.set_content(package, "application/gzip");
        });
        // Half the package, then the connection is cut.
        server.http().Get("/cut/tool.tar.gz", [this](const test_http::Request &, test_http::Response &res) {
            res.set_header("ETag", "\"v1\"");
            res.set_content_provider(package.size(), "application/gzip",
                                     [this](size_t offset, size_t, test_http::DataSink &sink) {
                if (offset > 0)
                    return false;
                sink.write(package.data(), package.size() / 2);
                return true;
            });
        });
        server.start();
        fs::create_directories(work);
        in_work = std::make_unique<ScopedChdir>(work);
        write_file(victim, kVictimText);
        strcpy(facts.sha256, sha256_hex(package).c_str());
        facts.size = static_cast<long long>(package.size());
        window_opened();
        console_capture = &said;
    }
    void TearDown() override { console_capture = nullptr; }

    std::string url(const char *dir = "/pkg/") const { return server.url(dir + std::string(kName)); }
    // The kept part's name for the package URL, as a second try looks for it.
    fs::path own(Where where) const
    {
        std::string base = ".upgrade-" + sha256_hex(url()).substr(0, 16);
        return work / (where == Where::part ? base + ".part" : base + ".tag");
    }
    fs::path at(Where where) const { return where == Where::package ? work / kName : own(where); }

    // Puts the attack in place, with a believable other half of a kept
    // download beside it; returns a descriptor on the file that must not
    // change, or -1 when there is none.
    int plant(const Attack &a)
    {
        if (a.where == Where::part)
            write_file(own(Where::tag), "\"v1\"\n");
        if (a.where == Where::tag)
            write_file(own(Where::part), package.substr(0, 1000));
        const fs::path target = at(a.where);
        switch (a.plant) {
        case Plant::link_to_victim:
            fs::create_symlink(victim, target);
            break;
        case Plant::hard_link_to_victim:
            fs::create_hard_link(victim, target);
            break;
        case Plant::fifo:
            EXPECT_EQ(0, mkfifo(target.c_str(), 0600));
            return -1;
        case Plant::foreign_file:
            write_file(target, kVictimText);
            EXPECT_EQ(0, chown(target.c_str(), 65534, 65534));
            return open(target.c_str(), O_RDONLY | O_CLOEXEC);
        }
        return open(victim.c_str(), O_RDONLY | O_CLOEXEC);
    }
};

class OwnFileAttacks : public OwnFiles, public testing::WithParamInterface<Attack> {};

TEST_P(OwnFileAttacks, NothingOfTheUsersIsTouchedOrSent)
{
    const Attack &a = GetParam();
    if (a.plant == Plant::foreign_file && geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    int victim_fd = plant(a);
    const std::string victim_before = victim_fd >= 0 ? contents_of(victim_fd) : "";

    int result;
    bool blocked;
    {
        FifoWatchdog watchdog(a.plant == Plant::fifo ? std::vector{at(a.where)} : std::vector<fs::path>{});
        result = downloadfile_from_url(url().c_str(), kName, &facts);
        blocked = watchdog.had_to_unblock();
    }

    EXPECT_FALSE(blocked) << "the download waited on a FIFO";
    if (victim_fd >= 0) {
        std::string after = contents_of(victim_fd);
        EXPECT_TRUE(after == victim_before) << "the file behind the plant was written: " << after.size()
                                            << " bytes instead of " << victim_before.size();
        close(victim_fd);
    }
    EXPECT_TRUE(read_file(victim) == kVictimText) << "the victim was written";
    for (const std::string &headers : headers_seen)
        EXPECT_EQ(std::string::npos, headers.find(kVictimFirstLine)) << headers;

    struct stat st;
    if (a.succeeds) {
        EXPECT_EQ(0, result) << said;
        EXPECT_EQ("", said);
        EXPECT_EQ(Names{kName}, files_in(work)) << "no part, tag or plant is left";
        ASSERT_EQ(0, lstat(kName, &st));
        ASSERT_TRUE(S_ISREG(st.st_mode)) << "the package name holds no plain file";
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_TRUE(same_bytes(read_file(kName), package)) << "the package is whole";
    } else {
        EXPECT_EQ(-1, result);
        EXPECT_EQ(a.refusal, said);
        EXPECT_EQ(Names{kName}, files_in(work)) << "the plant stays, nothing else is made";
        EXPECT_EQ(0u, headers_seen.size()) << "nothing is fetched that cannot be kept";
    }
}

INSTANTIATE_TEST_SUITE_P(Plants, OwnFileAttacks, testing::ValuesIn(kAttacks),
                         [](const auto &info) { return std::string(info.param.name); });

// A kept part and its tag are the user's alone, and only the user's own
// kept files are taken up again.
TEST_F(OwnFiles, KeptFilesAreTheUsersAlone)
{
    ASSERT_EQ(-1, downloadfile_from_url(url("/cut/").c_str(), kName, &facts));
    std::string base = ".upgrade-" + sha256_hex(url("/cut/")).substr(0, 16);
    const fs::path kept[] = {work / (base + ".part"), work / (base + ".tag")};
    for (const fs::path &file : kept) {
        struct stat st;
        ASSERT_EQ(0, lstat(file.c_str(), &st)) << file;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
        EXPECT_EQ(0600u, st.st_mode & 07777) << file;
    }
    EXPECT_EQ("\"v1\"\n", read_file(kept[1]));
    EXPECT_EQ(package.substr(0, package.size() / 2), read_file(kept[0]));
}

}  // namespace
