// upgrade-publish pack: the same tree gives the same bytes whoever packs it
// and whenever, tar reads back exactly the tree, and whatever cannot be
// packed leaves nothing behind.
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
        [&] { fs::create_symlink("/", root / "root-link"); },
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
            // Not followed: nothing of / comes into the archive.
            {"lrwxrwxrwx", "0/0", "0", time, "root-link -> /"},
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

}  // namespace
