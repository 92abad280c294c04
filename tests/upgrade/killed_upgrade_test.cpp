// The installed updater and the shipped install script cut off as a power
// cut or an ended session would cut them: killed, with everything they
// started, at random moments while a package is assembled from the kept
// base and fetched chunks, and while the release is swapped in. No name of
// the installation is ever without a whole entry, a cut-off installation is
// reported at the next start with the upgrade offered again, and the next
// upgrade leaves exactly the new release.
#include "bytes.h"
#include "host_tool.h"
#include "http_server.h"
#include "installation_tree.h"
#include "private_cache.h"
#include "process.h"
#include "temp_dir.h"
#include "test_seed.h"
#include "x11.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kTitle[] = "Ombrel qmx upgrade";
const std::string kData = make_package(8 << 20, 11);  // the same in both releases

// Whether a name beginning with prefix is in dir.
bool has_entry_beginning(const fs::path &dir, const std::string &prefix)
{
    std::error_code ignored;
    for (const auto &e : fs::directory_iterator(dir, ignored))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            return true;
    return false;
}

// A perl that does the script's exchanges, and ends the script's session
// right after the one that puts bin in.
const char kKillAfterBinSwap[] = R"(#!/bin/sh
/usr/bin/perl "$@" || exit
for last; do :; done
read -r stat < /proc/$$/stat
set -- ${stat##*) }
case $last in */bin) [ "$3" = "$4" ] && kill -s KILL -- "-$3" ;; esac
)";

class CutUpgrade : public testing::Test {
protected:
    ScopedTempDir root{"cut upgrade"};
    fs::path inst = root / "inst dir";
    fs::path work = root / "work";
    fs::path site = root / "site";
    TestServer server;
    std::atomic<bool> slow_ranges{false};
    Tree at_11, at_12;
    std::chrono::steady_clock::duration install_time{};

    // A program of that name, found first on the search path the script is
    // run with (stand_in_path), that cuts the run at a chosen step.
    void stand_in(const char *name, const std::string &script)
    {
        fs::create_directories(root / "stand-ins");
        write_file(root / "stand-ins" / name, script);
        fs::permissions(root / "stand-ins" / name, static_cast<fs::perms>(0755));
    }

    std::string stand_in_path() const
    {
        const char *path = std::getenv("PATH");
        return "PATH=" + (root / "stand-ins").string() + ":" + (path ? path : "/usr/bin:/bin");
    }

    // The script, in a session of its own, with the stand-ins first.
    RunResult run_cut_script()
    {
        return run_program({"/usr/bin/setsid", "-w", "/bin/sh", (inst / "upgrade_install.sh").string(),
                            (site / "tool-1.2.tar").string(), inst.string()},
                           root.str(), {stand_in_path()});
    }

    void SetUp() override
    {
        ASSERT_TRUE(install_host_tool(inst));
        fs::copy_file(SOURCE_DIR "/installer/upgrade_install.sh", inst / "upgrade_install.sh",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(SOURCE_DIR "/installer/upgrade_install_engine.sh", inst / "upgrade_install_engine.sh",
                      fs::copy_options::overwrite_existing);
        fs::create_directories(work);
        fs::create_directories(site);
        serve_site();
        const fs::path key = root / "release.key";
        ASSERT_EQ(0, run_program({PUBLISH_BINARY, "keygen", key.string()}).status);
        publish("1.1", key);
        publish("1.2", key);

        // 1.1 installed by the script, its package kept as the updater keeps
        // it after an installation: the next upgrade is differential.
        at_11 = snapshot(inst);
        const auto begin = std::chrono::steady_clock::now();
        RunResult first = run_program({"/bin/sh", (inst / "upgrade_install.sh").string(),
                                       (site / "tool-1.1.tar").string(), inst.string()},
                                      root.str(), {"UPGRADE_RESTART_COMMAND="});
        install_time = std::chrono::steady_clock::now() - begin;
        ASSERT_EQ(0, first.status) << first.errors;
        fs::create_directories(base_folder_of(inst));
        fs::copy_file(site / "tool-1.1.tar", base_folder_of(inst) / ".upgrade-base");
        at_11 = with_release(at_11, "1.1");
        const Tree installed = snapshot(inst);
        ASSERT_TRUE(at_11 == installed) << tree_difference(at_11, installed);
        at_12 = with_release(at_11, "1.2");
    }

    // As a static file server: ranges of any file, several in one answer;
    // with slow_ranges, ranges trickle out 8 KiB at a time.
    void serve_site()
    {
        server.http().Get(R"(/site/([^/]+))", [this](const test_http::Request &req, test_http::Response &res) {
            const fs::path file = site / req.matches[1];
            if (!fs::is_regular_file(file)) {
                res.status = 404;
                return;
            }
            auto bytes = std::make_shared<std::string>(read_file(file));
            if (req.ranges.empty() || !slow_ranges) {
                res.set_content(*bytes, "application/octet-stream");
                return;
            }
            res.set_content_provider(bytes->size(), "application/octet-stream",
                                     [this, bytes](size_t offset, size_t length, test_http::DataSink &sink) {
                                         sink.write(bytes->data() + offset, std::min<size_t>(length, 8 << 10));
                                         return server.hold(10ms);
                                     });
        });
        server.start();
    }

    // The release's tree: a program, a library that each release changes
    // whole, and data that stays; packed reproducibly and published.
    void publish(const std::string &version, const fs::path &key)
    {
        const fs::path tree = root / ("tree-" + version);
        for (const char *dir : {"bin", "lib", "data"})
            fs::create_directories(tree / dir);
        write_file(tree / "bin/host-tool", "#!/bin/sh\necho " + version + "\n");
        write_file(tree / "lib/libhost.so", make_package(1 << 20, version == "1.1" ? 1 : 2));
        write_file(tree / "data/blob", kData);
        write_file(tree / "VERSION", version + "\n");
        const std::string name = "tool-" + version + ".tar";
        RunResult tar = run_program({"/usr/bin/tar", "--sort=name", "--mtime=@1700000000", "--owner=0",
                                     "--group=0", "--numeric-owner", "-cf", (site / name).string(), "-C",
                                     tree.string(), "."});
        ASSERT_EQ(0, tar.status) << tar.errors;
        RunResult release = run_program({PUBLISH_BINARY, "release", "--document-url",
                                         server.url("/site/version.json"), (site / name).string(), version,
                                         server.url("/site/" + name), "the next release", key.string(),
                                         (site / "version.json").string()});
        ASSERT_EQ(0, release.status) << release.errors;
    }

    // The installation with the release's entries in place of its own and
    // config.ini naming the version.
    Tree with_release(Tree tree, const std::string &version)
    {
        Tree release = snapshot(root / ("tree-" + version));
        release.erase("VERSION");
        for (const auto &[path, what] : release)
            std::erase_if(tree, [&](const auto &e) {
                const std::string top = path.substr(0, path.find('/'));
                return e.first == top || e.first.rfind(top + "/", 0) == 0;
            });
        tree.insert(release.begin(), release.end());
        tree["config.ini"] = "file 0644: qmx_version\n" + version + "\nqmx_version_end\n";
        return tree;
    }

    // The installed updater in a session of its own: killing its group
    // ends it with the script and all that the script runs, and nothing
    // of the test.
    std::unique_ptr<Child> start_updater(std::vector<std::string> before = {})
    {
        before.insert(before.end(), {(inst / "upgrade").string(), server.url("/site/version.json")});
        before.insert(before.begin(), {"/usr/bin/setsid", "-w"});
        return std::make_unique<Child>(before, work.string());
    }

    // Kills the updater's whole group after `delay`.
    static void kill_after(Child &updater, std::chrono::microseconds delay)
    {
        std::this_thread::sleep_for(delay);
        kill(-updater.pid(), SIGKILL);
        EXPECT_EQ(-SIGKILL, updater.wait());
    }

    // The run after the cut: the updater's start settles a cut-off
    // installation with the script's recovery, finished or undone (the
    // script says which), offers the upgrade while config.ini names 1.1,
    // and the upgrade leaves exactly 1.2.
    void next_upgrade(const std::string &when)
    {
        const bool cut_off = fs::exists(inst / ".upgrade-journal");
        auto updater = start_updater();
        EXPECT_TRUE(updater->wait_for_output("last ver : 1.2, cur ver : ")) << when;
        const std::string settled = " the installation of version 1.2 cut off in " + inst.string() + "\n";
        EXPECT_EQ(cut_off, updater->output().find(settled) != std::string::npos)
            << when << ": " << updater->output();
        EXPECT_EQ(std::string::npos, updater->output().find("an earlier installation was cut off"))
            << when << ": " << updater->output();
        EXPECT_FALSE(fs::exists(inst / ".upgrade-journal")) << when;
        XWindowId window = wait_for_window(kTitle);
        // Settled before the check began: config.ini is as the check read it.
        if (read_file(inst / "config.ini").find("\n1.1\n") != std::string::npos) {
            window = press_upgrade_button(kTitle);
            EXPECT_TRUE(updater->wait_for_output("installed version 1.2 into ")) << when << ": "
                << updater->output() << updater->errors();
        }
        close_window(window);
        EXPECT_EQ(0, updater->wait()) << when;
        const Tree now = snapshot(inst);
        EXPECT_TRUE(at_12 == now) << when << tree_difference(at_12, now);
    }

    std::chrono::microseconds random_moment(std::chrono::microseconds limit)
    {
        static std::mt19937 random(test_seed());
        return std::chrono::microseconds(
            std::uniform_int_distribution<long long>(0, limit.count())(random));
    }
};

// ---- Killed during the assembly ----------------------------------------

class KilledAssembling : public CutUpgrade, public testing::WithParamInterface<int> {};

TEST_P(KilledAssembling, LeavesTheInstallationAsItWas)
{
    slow_ranges = true;
    auto updater = start_updater();
    ASSERT_NE(0u, press_upgrade_button(kTitle));
    ASSERT_TRUE(wait_until([&] { return fs::exists(work / ".upgrade-differential.part"); }, 30s))
        << updater->output();
    const auto delay = random_moment(600ms);
    const std::string when = "killed " + std::to_string(delay.count()) + " us into the assembly";
    kill_after(*updater, delay);

    // The package never took its name: nothing was installed.
    if (!fs::exists(work / "tool-1.2.tar")) {
        const Tree now = snapshot(inst);
        EXPECT_TRUE(at_11 == now) << when << tree_difference(at_11, now);
    }
    EXPECT_TRUE(names_whole(snapshot(inst), at_11, at_12)) << when;
    slow_ranges = false;
    next_upgrade(when);
}

INSTANTIATE_TEST_SUITE_P(RandomMoments, KilledAssembling, testing::Range(0, 5));

// ---- Killed during the installation ------------------------------------

// Cut while the script runs; the run after is the updater's next upgrade,
// or first the script's recovery alone, in turn.
class KilledInstalling : public CutUpgrade, public testing::WithParamInterface<int> {};

TEST_P(KilledInstalling, TheNextRunFinishesOrUndoesIt)
{
    auto updater = start_updater();
    ASSERT_NE(0u, press_upgrade_button(kTitle));
    // The script has begun once it has made its fresh directory.
    ASSERT_TRUE(wait_until([&] { return has_entry_beginning(inst, ".upgrade-new."); }, 30s))
        << updater->output();
    const auto delay =
        random_moment(std::chrono::duration_cast<std::chrono::microseconds>(install_time));
    const std::string when = "killed " + std::to_string(delay.count()) + " us into the install";
    kill_after(*updater, delay);
    EXPECT_TRUE(names_whole(snapshot(inst), at_11, at_12)) << when;

    if (GetParam() % 2 == 1) {
        RunResult recovered = run_program(
            {"/bin/sh", (inst / "upgrade_install.sh").string(), "--recover", inst.string()}, work.string());
        EXPECT_EQ(0, recovered.status) << when << ": " << recovered.errors;
        const Tree now = snapshot(inst);
        EXPECT_TRUE(now == at_11 || now == at_12) << when << tree_difference(at_12, now);
    }
    next_upgrade(when);
}

INSTANTIATE_TEST_SUITE_P(RandomMoments, KilledInstalling, testing::Range(0, 6));

// ---- Cut at a known step ------------------------------------------------

// The script killed with bin swapped in and nothing else: at its next
// start the updater has the script finish the job, and config.ini names
// 1.2 before the window shows.
TEST_F(CutUpgrade, ACutOffInstallationIsFinishedAtTheNextStart)
{
    stand_in("perl", kKillAfterBinSwap);
    RunResult cut = run_cut_script();
    ASSERT_EQ(-SIGKILL, cut.status) << cut.errors;
    ASSERT_TRUE(fs::exists(inst / ".upgrade-journal"));
    ASSERT_TRUE(at_12.at("bin/host-tool") == snapshot(inst).at("bin/host-tool"));

    next_upgrade("cut with bin swapped in");
}

// The script killed in its tidy-up, config.ini naming 1.2 already, the old
// release and the journal left behind: no upgrade is offered any more, so
// the updater's next start has the script finish the tidy-up.
TEST_F(CutUpgrade, ACutOffTidyUpIsFinishedAtTheNextStart)
{
    // This rm ends the script's session instead of removing the old release.
    stand_in("rm", R"(#!/bin/sh
for last; do :; done
case $last in
*/.upgrade-done.*)
    read -r stat < /proc/$$/stat
    set -- ${stat##*) }
    [ "$3" = "$4" ] && kill -s KILL -- "-$3" ;;
esac
exec /bin/rm "$@"
)");
    RunResult cut = run_cut_script();
    ASSERT_EQ(-SIGKILL, cut.status) << cut.errors;
    ASSERT_TRUE(fs::exists(inst / ".upgrade-journal"));
    ASSERT_TRUE(has_entry_beginning(inst, ".upgrade-done."));
    ASSERT_NE(std::string::npos, read_file(inst / "config.ini").find("\n1.2\n"));

    next_upgrade("cut in the tidy-up");
}

// The updater and its script killed with bin swapped in, and the install
// then finished without the updater's watch: by --recover, or by the next
// start. That start keeps the installed package as the next base, only
// while it is still the file that was installed.
struct UnwatchedCase {
    const char *name;
    bool recover_by_hand;
    bool damage_package;
};

class UnwatchedInstall : public CutUpgrade, public testing::WithParamInterface<UnwatchedCase> {};

TEST_P(UnwatchedInstall, ItsPackageIsTheNextBaseOnlyWhenProven)
{
    const UnwatchedCase &c = GetParam();
    stand_in("perl", kKillAfterBinSwap);
    auto updater = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/setsid", "-w", (inst / "upgrade").string(),
                                 server.url("/site/version.json")},
        work.string(), std::vector<std::string>{stand_in_path()});
    ASSERT_NE(0u, press_upgrade_button(kTitle));
    EXPECT_EQ(-SIGKILL, updater->wait(60s)) << updater->output();
    ASSERT_TRUE(fs::exists(inst / ".upgrade-journal"));
    const fs::path package = work / "tool-1.2.tar";
    ASSERT_TRUE(read_file(package) == read_file(site / "tool-1.2.tar"));
    if (c.recover_by_hand) {
        RunResult recovered = run_program(
            {"/bin/sh", (inst / "upgrade_install.sh").string(), "--recover", inst.string()}, work.string());
        ASSERT_EQ(0, recovered.status) << recovered.errors;
    }
    if (c.damage_package)
        write_file(package, with_flipped_byte(read_file(package)));

    const fs::path base = base_folder_of(inst) / ".upgrade-base";
    const std::string base_before = read_file(base);
    auto next = start_updater();
    ASSERT_TRUE(next->wait_for_output("last ver : 1.2, cur ver : 1.2\n")) << next->output();
    const std::string kept = "version 1.2 was installed while no updater watched: " + package.string() +
                             " is kept as the base of the next upgrade.\n";
    const std::string refused = "version 1.2 was installed while no updater watched, but " + package.string() +
                                " is no longer its package: no base is kept.\n";
    EXPECT_NE(std::string::npos, next->output().find(c.damage_package ? refused : kept)) << next->output();
    if (c.damage_package) {
        EXPECT_TRUE(read_file(base) == base_before);
    } else {
        EXPECT_TRUE(read_file(base) == read_file(site / "tool-1.2.tar"));
        EXPECT_TRUE(fs::exists(base_folder_of(inst) / ".upgrade-base.index"));
    }
    EXPECT_FALSE(fs::exists(base_folder_of(inst) / ".upgrade-installing"));
    close_window(wait_for_window(kTitle));
    EXPECT_EQ(0, next->wait());
    const Tree now = snapshot(inst);
    EXPECT_TRUE(at_12 == now) << tree_difference(at_12, now);
}

const UnwatchedCase kUnwatchedCases[] = {
    {"finished_by_recover", true, false},
    {"finished_by_the_next_start", false, false},
    {"package_changed_since", true, true},
};

INSTANTIATE_TEST_SUITE_P(Ways, UnwatchedInstall, testing::ValuesIn(kUnwatchedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- What reaches the disk first ---------------------------------------

// The system calls of one whole upgrade, in order, each file named.
std::vector<std::string> lines_of(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The first line from `from` on that holds every one of parts; -1 if none.
int find_line(const std::vector<std::string> &lines, std::initializer_list<std::string> parts, int from = 0)
{
    for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i)
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const std::string &p) { return lines[i].find(p) != std::string::npos; }))
            return i;
    return -1;
}

// A file's bytes reach the disk before it takes its name, and the name
// after: the updater's package and base, the script's new entries and its
// journal, ahead of every exchange.
TEST_F(CutUpgrade, WritesEachFileBeforeItsNameAndTheNameAfter)
{
    if (!fs::exists("/usr/bin/strace"))
        GTEST_SKIP() << "strace is not installed";
    const fs::path log = root / "calls";
    auto updater = start_updater({"/usr/bin/strace", "-f", "-y", "-qq", "-o", log.string(), "-e",
                                  "trace=fsync,rename,renameat,renameat2,link,linkat"});
    ASSERT_NE(0u, press_upgrade_button(kTitle));
    ASSERT_TRUE(updater->wait_for_output("installed version 1.2 into ")) << updater->errors();
    const fs::path folder = base_folder_of(inst);
    ASSERT_TRUE(wait_until([&] { return fs::exists(folder / ".upgrade-base.index"); }));
    close_window(wait_for_window(kTitle));
    EXPECT_EQ(0, updater->wait());
    const std::vector<std::string> calls = lines_of(read_file(log));
    const std::string work_dir = "<" + work.string() + ">)";
    const std::string inst_dir = "<" + inst.string() + ">)";

    // The script's new entries, then its journal, then the exchanges.
    const int entries_synced = find_line(calls, {"fsync(", "/.upgrade-new.", "/bin/host-tool>) = 0"});
    const int journal = find_line(calls, {"rename", "/.upgrade-journal.", "/.upgrade-journal\""});
    ASSERT_GE(entries_synced, 0) << read_file(log);
    ASSERT_GT(journal, entries_synced);
    const int journal_synced = find_line(calls, {"fsync(", "/.upgrade-journal.", ">) = 0"});
    EXPECT_TRUE(journal_synced > entries_synced && journal_synced < journal);
    const int dir_synced = find_line(calls, {"fsync(", inst_dir + " = 0"}, journal);
    ASSERT_GT(dir_synced, journal);
    EXPECT_GT(find_line(calls, {"RENAME_EXCHANGE", "/bin\""}), dir_synced);
    // The package: its bytes, its name, its directory, before the script.
    const int named = find_line(calls, {"rename", "\".upgrade-differential.part\"", "\"tool-1.2.tar\""});
    ASSERT_GE(named, 0);
    const int part_synced = find_line(calls, {"fsync(", "/.upgrade-differential.part>) = 0"});
    EXPECT_TRUE(part_synced >= 0 && part_synced < named);
    const int work_synced = find_line(calls, {"fsync(", work_dir + " = 0"}, named);
    EXPECT_TRUE(work_synced > named && work_synced < entries_synced);
    // The base, in the installation's folder: the package's second name and
    // its directory, then its index and the directory again.
    const std::string folder_dir = "<" + folder.string() + ">)";
    const std::string base = "\"" + (folder / ".upgrade-base").string() + "\"";
    const int linked = find_line(calls, {"link", "\"tool-1.2.tar\"", base}, named);
    ASSERT_GT(linked, journal) << read_file(log);
    const int index_synced = find_line(calls, {"fsync(", "/.upgrade-base.index>) = 0"}, linked);
    ASSERT_GT(index_synced, linked);
    const int base_named = find_line(calls, {"fsync(", folder_dir + " = 0"}, linked);
    EXPECT_TRUE(base_named > linked && base_named < index_synced);
    EXPECT_GT(find_line(calls, {"fsync(", folder_dir + " = 0"}, index_synced), index_synced);
}

}  // namespace
