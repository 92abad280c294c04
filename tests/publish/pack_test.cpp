// upgrade-publish pack: the same tree gives the same bytes whoever packs it
// and whenever, tar reads back exactly the tree, and whatever cannot be
// packed leaves nothing behind.
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kDeep = std::string(60, 'd') + "/" + std::string(60, 'e');  // ustar's prefix
const std::string kLongName = "long/" + std::string(120, 'x');                // a pax path
const std::string kLongTarget = std::string(150, 'y');                        // a pax linkpath

RunResult pack(const fs::path &dir, const fs::path &out, std::vector<std::string> env = {})
{
    return run_program({PUBLISH_BINARY, "pack", dir.string(), out.string()}, "", env);
}

// More than the packer's 1 MiB buffer, with every byte value in it.
std::string big_content()
{
    std::string bytes(1536 * 1024 + 7, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 ^ (i >> 9));
    return bytes;
}

void make_file(const fs::path &path, const std::string &text, bool executable = false)
{
    write_file(path, text);
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

// A release tree with every kind of member and every kind of name. In
// reverse, the same tree is made in the opposite order, so that the
// directories list their entries differently.
void make_tree(const fs::path &root, bool reverse = false)
{
    std::vector<std::function<void()>> steps = {
        [&] { make_file(root / "VERSION", "1.2.0\n"); },
        [&] { fs::create_directories(root / "bin"); },
        [&] { make_file(root / "bin/host-tool", "#!/bin/sh\necho hello\n", true); },
        [&] { fs::create_symlink("host-tool", root / "bin/current"); },
        [&] { fs::create_directories(root / "lib"); },
        [&] {
            make_file(root / "lib/data.bin", big_content());
            fs::create_hard_link(root / "lib/data.bin", root / "lib/data-again.bin");
        },
        [&] { fs::create_directories(root / "doc" / "empty"); },
        [&] { make_file(root / "doc/read me.txt", "spaces\n"); },
        [&] { fs::create_directories(root / kDeep); },
        [&] { make_file(root / kDeep / "f", "deep\n"); },
        [&] { fs::create_directories(root / "long"); },
        [&] { make_file(root / kLongName, "long\n"); },
        [&] { fs::create_symlink(kLongTarget, root / "long-link"); },
        [&] { fs::create_symlink("../lib/./data.bin", root / "bin/data"); },
        [&] { make_file(root / "a-b", ""); },
        [&] { fs::create_directories(root / "a"); },
        [&] { make_file(root / "a/x", "x\n"); },
        [&] { make_file(root / "caf\xc3\xa9.txt", "utf-8\n"); },
    };
    fs::create_directories(root);
    if (reverse) {
        // Directories first, then the rest from the end.
        for (const char *d : {"a", "long", kDeep.c_str(), "doc/empty", "lib", "bin"})
            fs::create_directories(root / d);
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            (*it)();
    } else {
        for (auto &step : steps)
            step();
    }
}

// Every file below root changed in time and group mode, as a fresh
// checkout or another machine's copy would be.
void disturb(const fs::path &root)
{
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_symlink())
            continue;
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now() + std::chrono::hours(5));
        fs::permissions(entry.path(), fs::perms::group_write, fs::perm_options::add);
    }
}

struct Format {
    const char *name;
    const char *suffix;
};

void PrintTo(const Format &f, std::ostream *os) { *os << f.name; }

const Format kFormats[] = {{"tar", ".tar"}, {"gzip", ".tar.gz"}, {"zstd", ".tar.zst"}};

class PackFormat : public testing::TestWithParam<Format> {
protected:
    ScopedTempDir temp_{"pack test"};
    fs::path out(const std::string &stem) const { return temp_ / (stem + GetParam().suffix); }
};

TEST_P(PackFormat, SameTreeSameBytesWhoeverPacksAndWhen)
{
    make_tree(temp_ / "tree");
    RunResult first = pack(temp_ / "tree", out("first"));
    ASSERT_EQ(0, first.status) << first.errors;
    EXPECT_EQ("", first.errors);
    EXPECT_EQ(fs::perms(0644), fs::status(out("first")).permissions() & fs::perms::all);

    // Later, the files touched and given group write, another umask, the
    // compressors' environment set, and a copy made in the other order.
    disturb(temp_ / "tree");
    make_tree(temp_ / "copy", true);
    disturb(temp_ / "copy");
    mode_t old_umask = umask(0077);
    RunResult again = pack(temp_ / "tree", out("again"), {"GZIP=-1", "ZSTD_CLEVEL=1",
                                                           "ZSTD_NBTHREADS=1"});
    RunResult copy = pack(temp_ / "copy", out("copy"));
    umask(old_umask);
    ASSERT_EQ(0, again.status) << again.errors;
    ASSERT_EQ(0, copy.status) << copy.errors;
    const std::string bytes = read_file(out("first"));
    ASSERT_GT(bytes.size(), 1024u);
    EXPECT_TRUE(bytes == read_file(out("again"))) << "touched, other umask";
    EXPECT_TRUE(bytes == read_file(out("copy"))) << "made in another order";
    EXPECT_EQ(fs::perms(0644), fs::status(out("again")).permissions() & fs::perms::all);
}

// What tar -tv shows of one member: kind and mode, owner, size, time, name.
struct Listed {
    std::string mode, owner, size, time, name;
    bool operator==(const Listed &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Listed &l)
{
    return os << l.mode << " " << l.owner << " " << l.size << " " << l.time << " " << l.name;
}

std::vector<Listed> listing(const fs::path &archive, const std::vector<std::string> &env)
{
    RunResult run = run_program({"/usr/bin/tar", "-tvf", archive.string()}, "", env);
    EXPECT_EQ(0, run.status) << run.errors;
    EXPECT_EQ("", run.errors);
    std::vector<Listed> members;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Listed l;
        std::string date, clock;
        fields >> l.mode >> l.owner >> l.size >> date >> clock;
        l.time = date + " " + clock;
        std::getline(fields >> std::ws, l.name);
        members.push_back(l);
    }
    return members;
}

TEST_P(PackFormat, ListsSortedWithFixedOwnerTimeAndModes)
{
    make_tree(temp_ / "tree");
    for (auto [epoch, time] : {std::pair<std::string, std::string>{"", "1970-01-01 00:00"},
                               {"1700000000", "2023-11-14 22:13"}}) {
        SCOPED_TRACE("SOURCE_DATE_EPOCH=" + epoch);
        fs::remove(out("listed"));
        RunResult run = pack(temp_ / "tree", out("listed"), {"SOURCE_DATE_EPOCH=" + epoch});
        ASSERT_EQ(0, run.status) << run.errors;
        const std::string big = std::to_string(big_content().size());
        const std::string deep = kDeep + "/";
        // Byte order of the names as stored: "a-b" before "a/", capitals first.
        const std::vector<Listed> expected = {
            {"-rw-r--r--", "0/0", "6", time, "VERSION"},
            {"-rw-r--r--", "0/0", "0", time, "a-b"},
            {"drwxr-xr-x", "0/0", "0", time, "a/"},
            {"-rw-r--r--", "0/0", "2", time, "a/x"},
            {"drwxr-xr-x", "0/0", "0", time, "bin/"},
            {"lrwxrwxrwx", "0/0", "0", time, "bin/current -> host-tool"},
            {"lrwxrwxrwx", "0/0", "0", time, "bin/data -> ../lib/./data.bin"},
            {"-rwxr-xr-x", "0/0", "21", time, "bin/host-tool"},
            {"-rw-r--r--", "0/0", "6", time, "caf\xc3\xa9.txt"},
            {"drwxr-xr-x", "0/0", "0", time, kDeep.substr(0, 61)},
            {"drwxr-xr-x", "0/0", "0", time, deep},
            {"-rw-r--r--", "0/0", "5", time, deep + "f"},
            {"drwxr-xr-x", "0/0", "0", time, "doc/"},
            {"drwxr-xr-x", "0/0", "0", time, "doc/empty/"},
            {"-rw-r--r--", "0/0", "7", time, "doc/read me.txt"},
            {"drwxr-xr-x", "0/0", "0", time, "lib/"},
            // A hard link is packed as the file it is: install scripts refuse links.
            {"-rw-r--r--", "0/0", big, time, "lib/data-again.bin"},
            {"-rw-r--r--", "0/0", big, time, "lib/data.bin"},
            {"lrwxrwxrwx", "0/0", "0", time, "long-link -> " + kLongTarget},
            {"drwxr-xr-x", "0/0", "0", time, "long/"},
            {"-rw-r--r--", "0/0", "5", time, kLongName},
        };
        EXPECT_EQ(expected, listing(out("listed"), {"TZ=UTC", "LC_ALL=C.UTF-8"}));
    }
}

// tar gives back exactly the tree: contents (past the packer's buffer),
// names cut into ustar's prefix, and names and targets only pax can hold.
TEST_P(PackFormat, UnpacksToTheSameTree)
{
    make_tree(temp_ / "tree");
    ASSERT_EQ(0, pack(temp_ / "tree", out("whole")).status);
    fs::create_directory(temp_ / "unpacked");
    RunResult run = run_program({"/usr/bin/tar", "-xf", out("whole").string(), "-C",
                                 (temp_ / "unpacked").string()});
    ASSERT_EQ(0, run.status) << run.errors;
    EXPECT_EQ("", run.errors);
    for (const std::string name : {"VERSION", "bin/host-tool", "lib/data.bin", "lib/data-again.bin",
                                   "doc/read me.txt", "a/x", "caf\xc3\xa9.txt"})
        EXPECT_TRUE(read_file(temp_ / "tree" / name) == read_file(temp_ / "unpacked" / name)) << name;
    EXPECT_EQ("deep\n", read_file(temp_ / "unpacked" / kDeep / "f"));
    EXPECT_EQ("long\n", read_file(temp_ / "unpacked" / kLongName));
    EXPECT_EQ(kLongTarget, fs::read_symlink(temp_ / "unpacked/long-link").string());
    EXPECT_EQ("host-tool", fs::read_symlink(temp_ / "unpacked/bin/current").string());
    EXPECT_TRUE(fs::is_directory(temp_ / "unpacked/doc/empty"));
}

INSTANTIATE_TEST_SUITE_P(Formats, PackFormat, testing::ValuesIn(kFormats),
                         [](const auto &info) { return std::string(info.param.name); });

// A program under bin/ standing in for a compressor.
void fake_program(const fs::path &bin, const std::string &name, const std::string &script)
{
    fs::create_directories(bin);
    make_file(bin / name, "#!/bin/sh\n" + script, true);
}

struct Refusal {
    const char *name;
    std::function<void(const fs::path &tree, const fs::path &bin)> setup;
    std::string out;               // below the test's directory
    std::vector<std::string> env;  // BIN stands for the fake programs' directory
    std::string said;              // TREE stands for the packed directory
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

const Refusal kRefusals[] = {
    {"fifo", [](const fs::path &tree, const fs::path &) { mkfifo((tree / "sub/pipe").c_str(), 0644); },
     "out.tar", {}, "TREE/sub/pipe is a FIFO: only files, directories and symbolic links are packed."},
    {"socket",
     [](const fs::path &tree, const fs::path &) {
         sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         snprintf(address.sun_path, sizeof address.sun_path, "%s", (tree / "sock").c_str());
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address));
         close(fd);
     },
     "out.tar.gz", {}, "TREE/sock is a socket"},
    {"device",
     [](const fs::path &tree, const fs::path &) {
         if (mknod((tree / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
             GTEST_SKIP() << "making a device needs root";
     },
     "out.tar", {}, "TREE/null is a character device"},
    {"line feed in a name",
     [](const fs::path &tree, const fs::path &) { write_file(tree / "sub/two\nlines", ""); },
     "out.tar.zst", {}, "the name of TREE/sub/two\\x0alines holds a control character: not packed."},
    {"name not UTF-8",
     [](const fs::path &tree, const fs::path &) { write_file(tree / "latin\xe9", ""); }, "out.tar",
     {}, "the name of TREE/latin\\xe9 is not UTF-8: not packed."},
    {"line feed in a link's target",
     [](const fs::path &tree, const fs::path &) { fs::create_symlink("a\nb", tree / "link"); },
     "out.tar", {}, "the target of the link TREE/link holds a control character: not packed."},
    {"unknown suffix", [](const fs::path &, const fs::path &) {}, "out.zip", {},
     "out.zip: unknown archive type; the name must end in .tar, .tar.gz or .tar.zst."},
    {"suffix alone", [](const fs::path &, const fs::path &) {}, "sub2/.tar", {},
     "unknown archive type"},
    {"output inside the tree", [](const fs::path &, const fs::path &) {}, "tree/sub/out.tar", {},
     "tree/sub/out.tar lies inside TREE: the archive would hold itself."},
    {"no such directory", [](const fs::path &tree, const fs::path &) { fs::remove_all(tree); },
     "out.tar", {}, "cannot open the directory TREE: No such file or directory."},
    {"time not a number", [](const fs::path &, const fs::path &) {}, "out.tar",
     {"SOURCE_DATE_EPOCH=yesterday"}, "SOURCE_DATE_EPOCH=yesterday is not a time tar can hold"},
    {"no compressor", [](const fs::path &, const fs::path &bin) { fs::create_directories(bin); },
     "out.tar.gz", {"PATH=BIN"}, "cannot run gzip: No such file or directory."},
    {"compressor fails",
     [](const fs::path &, const fs::path &bin) { fake_program(bin, "zstd", "exit 3\n"); },
     "out.tar.zst", {"PATH=BIN"}, "zstd failed with exit status 3."},
};

std::string replaced(std::string text, const std::string &mark, const std::string &by)
{
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), by);
    return text;
}

class PackRefusal : public testing::TestWithParam<Refusal> {
protected:
    ScopedTempDir temp_{"pack refusal"};
};

// One line on standard error naming what is at fault, status 1, and the
// output as it was, with no temporary file beside it.
TEST_P(PackRefusal, SaysWhyAndLeavesNothing)
{
    const Refusal &r = GetParam();
    const fs::path tree = temp_ / "tree", bin = temp_ / "bin", out = temp_ / r.out;
    make_tree(tree);
    fs::create_directories(tree / "sub");
    fs::create_directories(out.parent_path());
    write_file(out, "the previous release\n");
    r.setup(tree, bin);
    if (testing::Test::IsSkipped())
        return;
    const Names before = files_in(out.parent_path());
    std::vector<std::string> env;
    for (const std::string &e : r.env)
        env.push_back(replaced(e, "BIN", bin.string()));
    RunResult run = pack(tree, out, env);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(1, std::count(run.errors.begin(), run.errors.end(), '\n')) << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find(replaced(r.said, "TREE", tree.string())))
        << run.errors;
    EXPECT_EQ("", run.output);
    EXPECT_EQ("the previous release\n", read_file(out));
    EXPECT_EQ(before, files_in(out.parent_path()));
}

INSTANTIATE_TEST_SUITE_P(Cases, PackRefusal, testing::ValuesIn(kRefusals),
                         [](const auto &info) {
                             std::string name = info.param.name;
                             std::replace_if(name.begin(), name.end(),
                                             [](char c) { return !isalnum(c); }, '_');
                             return name;
                         });

// A link that leads out of the packed folder would reach, once installed,
// whatever the user's machine holds at that path: refused unless asked for.
struct LinkCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    std::string refused;                                     // the link named, or "" when packed
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

const LinkCase kLinkCases[] = {
    {"absolute", {{"etc-shadow", "/etc/shadow"}}, "etc-shadow -> /etc/shadow"},
    {"the_root", {{"root-link", "/"}}, "root-link -> /"},
    {"climbing_out", {{"bin/up", "../../.."}}, "bin/up -> ../../.."},
    {"down_then_out", {{"bin/x", "../lib/../../y"}}, "bin/x -> ../lib/../../y"},
    {"out_and_back_in", {{"bin/back", "../../tree/VERSION"}}, "bin/back -> ../../tree/VERSION"},
    // Each stays inside alone; followed, x is the folder above the tree.
    {"out_through_another_link", {{"lib/up", ".."}, {"x", "lib/up/.."}}, "x -> lib/up/.."},
    {"inside", {{"bin/version", "../VERSION"}, {"here", "."}, {"bin/top", ".."}}, ""},
    {"up_through_a_deeper_link", {{"lib/deep", "../doc/empty"}, {"y", "lib/deep/../../VERSION"}}, ""},
    {"dangling_inside", {{"bin/gone", "missing/../../VERSION"}}, ""},
    {"loop", {{"loop-a", "loop-b"}, {"loop-b", "loop-a"}}, ""},
};

class PackLinks : public testing::TestWithParam<LinkCase> {
protected:
    ScopedTempDir temp_{"pack links"};
    const fs::path tree = temp_ / "tree", out = temp_ / "out.tar";

    // The link members of the archive, as tar -tv shows them.
    std::vector<std::string> links_packed()
    {
        std::vector<std::string> names;
        for (const Listed &l : listing(out, {"LC_ALL=C.UTF-8"}))
            if (l.mode[0] == 'l')
                names.push_back(l.name);
        return names;
    }
};

TEST_P(PackLinks, OutsideOnlyWhenAsked)
{
    const LinkCase &c = GetParam();
    for (const char *dir : {"bin", "doc/empty", "lib"})
        fs::create_directories(tree / dir);
    make_file(tree / "VERSION", "1.2.0\n");
    make_file(tree / "bin/host-tool", "#!/bin/sh\n", true);
    std::vector<std::string> expected;
    for (const auto &[name, target] : c.links) {
        fs::create_symlink(target, tree / name);
        expected.push_back(name + " -> " + target);
    }
    std::sort(expected.begin(), expected.end());

    RunResult run = pack(tree, out);
    if (!c.refused.empty()) {
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("upgrade-publish: the link " + (tree / c.refused).string() + " points outside " +
                      tree.string() + ": not packed (--allow-outside-links packs it).\n",
                  run.errors);
        EXPECT_FALSE(fs::exists(out));
        // Asked for in so many words, anywhere among the operands.
        run = run_program({PUBLISH_BINARY, "pack", tree.string(), out.string(), "--allow-outside-links"});
    }
    ASSERT_EQ(0, run.status) << run.errors;
    EXPECT_EQ("", run.errors);
    // Stored as links, never followed: nothing of what they name comes in.
    EXPECT_EQ(expected, links_packed());
    EXPECT_EQ(6 + c.links.size(), listing(out, {}).size()) << "the tree's own six and the links";
}

INSTANTIATE_TEST_SUITE_P(Cases, PackLinks, testing::ValuesIn(kLinkCases),
                         [](const auto &info) { return std::string(info.param.name); });

// An output name planted as a link to someone's file: the link is
// replaced, never written through.
TEST(Pack, ReplacesALinkAtTheOutputNotItsTarget)
{
    ScopedTempDir temp("pack link");
    make_tree(temp / "tree");
    write_file(temp / "victim", "keep me\n");
    fs::create_symlink(temp / "victim", temp / "out.tar");
    RunResult run = pack(temp / "tree", temp / "out.tar");
    ASSERT_EQ(0, run.status) << run.errors;
    EXPECT_EQ("keep me\n", read_file(temp / "victim"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temp / "out.tar")));
}

// Ended while the archive is being written, it leaves no temporary file:
// the compressor stands still so that the pack is caught half-way.
TEST(Pack, EndedHalfWayLeavesNothing)
{
    ScopedTempDir temp("pack ended");
    make_tree(temp / "tree");
    fs::create_directory(temp / "out");
    const fs::path pid_file = temp / "gzip.pid";
    fake_program(temp / "bin", "gzip",
                 "echo $$ > '" + pid_file.string() + "'\nexec /bin/sleep 60 >/dev/null 2>&1\n");
    Child child({PUBLISH_BINARY, "pack", (temp / "tree").string(), (temp / "out/r.tar.gz").string()},
                "", {"PATH=" + (temp / "bin").string()});
    ASSERT_TRUE(wait_until([&] { return !files_in(temp / "out").empty() && fs::exists(pid_file); }));
    kill(child.pid(), SIGTERM);
    EXPECT_EQ(-SIGTERM, child.wait());
    EXPECT_EQ(Names{}, files_in(temp / "out"));
    pid_t gzip = std::stoi(read_file(pid_file));
    kill(gzip, SIGKILL);
}

}  // namespace
