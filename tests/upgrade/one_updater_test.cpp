// The installed updater, twice and cut off: a second updater of the same
// installation stands aside while the first downloads and installs, and a
// download killed at a random moment resumes at the next press from where
// it stopped.
#include "bytes.h"
#include "host_tool.h"
#include "http_server.h"
#include "private_cache.h"
#include "process.h"
#include "recording_script.h"
#include "temp_dir.h"
#include "test_seed.h"
#include "window_probe.h"
#include "x11.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kTitle[] = "Ombrel qmx upgrade";
const char kETag[] = "\"tool-1.1\"";
const char kAtWork[] = "another upgrade of this installation is at work";

class OneUpdater : public testing::Test {
protected:
    ScopedTempDir root{"one updater"};
    fs::path inst = root / "inst dir";
    fs::path work = root / "work";
    fs::path runtime = root / "runtime";
    const std::string package = make_package(1 << 20, 34);
    std::atomic<long long> sent{0};           // package bytes written to a client
    std::atomic<long long> sent_second{0};    // of them, to the second package request
    std::atomic<int> documents{0};            // version documents served
    std::atomic<int> package_requests{0};
    std::atomic<bool> slow{true};
    std::mutex ranges_mutex;
    std::vector<std::string> ranges;          // each package request's Range and If-Range
    // Last, so that it stops before anything its handlers read goes.
    TestServer server;

    void SetUp() override
    {
        ASSERT_TRUE(install_host_tool(inst));
        fs::create_directories(work);
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        server.http().Get("/version.json", [this](const test_http::Request &, test_http::Response &res) {
            ++documents;
            res.set_content(R"({"lastest-version": "1.1", "url": ")" + server.url("/pkg/tool-1.1.tgz") +
                                R"(", "descriptor": "d", "sha256": ")" + sha256_hex(package) +
                                R"(", "size": )" + std::to_string(package.size()) + "}",
                            "application/json");
        });
        server.http().Get("/pkg/tool-1.1.tgz", [this](const test_http::Request &req, test_http::Response &res) {
            const int request = ++package_requests;
            {
                std::lock_guard<std::mutex> lock(ranges_mutex);
                ranges.push_back(req.get_header_value("Range") + " " + req.get_header_value("If-Range"));
            }
            res.set_header("ETag", kETag);
            res.set_content_provider(package.size(), "application/gzip",
                                     [this, request](size_t offset, size_t length, test_http::DataSink &sink) {
                                         const size_t piece = std::min<size_t>(length, 8 << 10);
                                         if (!sink.write(package.data() + offset, piece))
                                             return false;
                                         sent += static_cast<long long>(piece);
                                         if (request == 2)
                                             sent_second += static_cast<long long>(piece);
                                         return !slow || server.hold(4ms);
                                     });
        });
        server.start();
    }

    // The updater of the installation at `dir` (inst or a link to it),
    // started from `cwd`, in a session of its own so that a kill ends it
    // with all it started.
    std::unique_ptr<Child> start_updater(const fs::path &dir, const fs::path &cwd,
                                         const std::vector<std::string> &env = {})
    {
        std::vector<std::string> all = {"XDG_RUNTIME_DIR=" + runtime.string(),
                                        "XDG_CACHE_HOME=" + (root / "cache").string()};
        all.insert(all.end(), env.begin(), env.end());
        return std::make_unique<Child>(std::vector<std::string>{"/usr/bin/setsid", "-w",
                                                                (dir / "upgrade").string(),
                                                                server.url("/version.json")},
                                       cwd.string(), all);
    }

    std::vector<std::string> requested_ranges()
    {
        std::lock_guard<std::mutex> lock(ranges_mutex);
        return ranges;
    }
};

// Started again through a link and from another directory while the first
// downloads: the second says so in its line and its window, asks the server
// nothing, and the first's download goes on to its install.
TEST_F(OneUpdater, ASecondUpdaterOfTheInstallationStandsAside)
{
    auto first = start_updater(inst, work);
    ASSERT_TRUE(first->wait_for_output("last ver : 1.1, cur ver : 1.0\n")) << first->output();
    ASSERT_NE(0u, press_upgrade_button(kTitle));
    ASSERT_TRUE(wait_until([&] { return sent > 0; })) << first->output();

    const fs::path link = root / "link";
    fs::create_directory_symlink(inst, link);
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path probe = root / "second window";
    const int documents_before = documents;
    auto second = start_updater(link, elsewhere, probe_environment(probe));
    ASSERT_TRUE(second->wait_for_output(std::string(kAtWork) + " (it holds ")) << second->output();
    auto shown = wait_for_probe(probe, [](const WindowState &w) {
        return w.window && w.bar == "another upgrade is at work";
    });
    ASSERT_TRUE(shown) << describe(shown);
    EXPECT_EQ(" Another upgrade of this installation is at work ", shown->label);
    EXPECT_FALSE(shown->button);

    // Its --check still answers, and writes nothing.
    RunResult check = run_program({(link / "upgrade").string(), "--check", server.url("/version.json")},
                                  elsewhere.string(), {"XDG_RUNTIME_DIR=" + runtime.string()});
    EXPECT_EQ(2, check.status) << check.output;

    kill(second->pid(), SIGTERM);
    EXPECT_EQ(-SIGTERM, second->wait());
    EXPECT_EQ(documents_before + 1, documents) << "only the --check fetched the document";
    EXPECT_TRUE(files_in(elsewhere).empty());

    slow = false;
    ASSERT_TRUE(wait_until([&] { return script_done(inst); }, 60s)) << first->output();
    EXPECT_TRUE(same_bytes(script_received(inst), package));
    EXPECT_EQ(1, package_requests);
    close_window(wait_for_window(kTitle));
    EXPECT_EQ(0, first->wait());
}

// Once the first has ended, whichever way, the next one is the updater.
TEST_F(OneUpdater, TheLockGoesWithTheUpdaterHoweverItEnds)
{
    auto first = start_updater(inst, work);
    ASSERT_TRUE(first->wait_for_output("last ver : 1.1, cur ver : 1.0\n")) << first->output();
    kill(-first->pid(), SIGKILL);
    EXPECT_EQ(-SIGKILL, first->wait());
    auto next = start_updater(inst, work);
    ASSERT_TRUE(next->wait_for_output("last ver : 1.1, cur ver : 1.0\n")) << next->output();
    EXPECT_EQ(std::string::npos, next->output().find(kAtWork));
    close_window(wait_for_window(kTitle));
    EXPECT_EQ(0, next->wait());
}

// Where the lock goes: the runtime directory when it is the user's private
// one, else the installation's cache folder; a link planted at its name is
// never followed, and the updater then goes on alone, saying so.
struct LockPlace {
    const char *name;
    void (*arrange)(const fs::path &runtime, const fs::path &lock, const fs::path &victim);
    bool in_runtime;  // where the lock file is afterwards
    std::string line;  // the updater's line about it, "" for none
};

void PrintTo(const LockPlace &c, std::ostream *os) { *os << c.name; }

const LockPlace kLockPlaces[] = {
    {"private_runtime_directory", [](const fs::path &, const fs::path &, const fs::path &) {}, true, ""},
    {"runtime_directory_others_may_use",
     [](const fs::path &runtime, const fs::path &, const fs::path &) {
         fs::permissions(runtime, fs::perms::all | fs::perms::sticky_bit);
     },
     false, ""},
    {"link_at_the_lock",
     [](const fs::path &, const fs::path &lock, const fs::path &victim) {
         fs::create_directory(lock.parent_path());
         fs::permissions(lock.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
         fs::create_symlink(victim, lock);
     },
     true, "cannot use the lock LOCK (not a file of your own): another upgrade of this installation "
           "would not be seen.\n"},
};

class LockFile : public OneUpdater, public testing::WithParamInterface<LockPlace> {};

TEST_P(LockFile, IsTheUsersOwnAndNeverALink)
{
    const LockPlace &c = GetParam();
    const fs::path folder = base_folder_of(inst, root / "cache");
    const fs::path in_runtime = runtime / "upgrade" / (folder.filename().string() + ".lock");
    const fs::path victim = root / "victim";
    write_file(victim, "the user's own");
    c.arrange(runtime, in_runtime, victim);

    auto updater = start_updater(inst, work);
    ASSERT_TRUE(updater->wait_for_output("last ver : 1.1, cur ver : 1.0\n")) << updater->output();
    const fs::path lock = c.in_runtime ? in_runtime : folder / "lock";
    std::string line = c.line;
    if (size_t at = line.find("LOCK"); at != std::string::npos)
        line.replace(at, 4, lock.string());
    if (!line.empty()) {
        EXPECT_NE(std::string::npos, updater->output().find(line)) << updater->output();
    } else {
        EXPECT_EQ(std::string::npos, updater->output().find("lock")) << updater->output();
        struct stat st;
        ASSERT_EQ(0, lstat(lock.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
    }
    EXPECT_EQ("the user's own", read_file(victim));
    close_window(wait_for_window(kTitle));
    EXPECT_EQ(0, updater->wait());
}

INSTANTIATE_TEST_SUITE_P(Places, LockFile, testing::ValuesIn(kLockPlaces),
                         [](const auto &info) { return std::string(info.param.name); });

// Killed once the server has sent a random share of the package (nothing
// of it, at the extreme: killed right at the request; never so much that
// the download could end before the kill), the next press asks
// only for the rest, under the validator of the bytes kept, and installs
// the package whole.
class KilledDownload : public OneUpdater, public testing::WithParamInterface<int> {};

TEST_P(KilledDownload, ResumesAtTheNextPress)
{
    std::mt19937 random(test_seed() + static_cast<unsigned>(GetParam()));
    const long long at = std::uniform_int_distribution<long long>(0, package.size() - (128 << 10))(random);
    const std::string when = "killed once " + std::to_string(at) + " bytes were sent";

    auto first = start_updater(inst, work);
    ASSERT_TRUE(first->wait_for_output("last ver : 1.1, cur ver : 1.0\n")) << first->output();
    ASSERT_NE(0u, press_upgrade_button(kTitle));
    ASSERT_TRUE(wait_until([&] { return package_requests > 0 && sent >= at; })) << when;
    kill(-first->pid(), SIGKILL);
    EXPECT_EQ(-SIGKILL, first->wait());

    const std::string key = ".upgrade-" + sha256_hex(server.url("/pkg/tool-1.1.tgz")).substr(0, 16);
    const long long kept = fs::exists(work / (key + ".part")) ? fs::file_size(work / (key + ".part")) : 0;
    if (kept > 0) {
        EXPECT_EQ(std::string(kETag) + "\n", read_file(work / (key + ".tag"))) << when;
    }

    slow = false;
    auto next = start_updater(inst, work);
    ASSERT_TRUE(next->wait_for_output("last ver : 1.1, cur ver : 1.0\n")) << next->output();
    ASSERT_NE(0u, press_upgrade_button(kTitle));
    ASSERT_TRUE(wait_until([&] { return script_done(inst); }, 60s)) << when << ": " << next->output();
    EXPECT_TRUE(same_bytes(script_received(inst), package)) << when;
    const std::vector<std::string> asked = requested_ranges();
    ASSERT_EQ(2u, asked.size()) << when;
    EXPECT_EQ(kept > 0 ? "bytes=" + std::to_string(kept) + "- " + kETag : " ", asked[1]) << when;
    EXPECT_EQ(static_cast<long long>(package.size()) - kept, sent_second) << when;
    close_window(wait_for_window(kTitle));
    EXPECT_EQ(0, next->wait());
}

INSTANTIATE_TEST_SUITE_P(RandomMoments, KilledDownload, testing::Range(0, 6));

}  // namespace
