// The one safe open of the updater's own files: only a regular file of the
// user's with no more names than allowed, never through a link, never
// waiting on a FIFO; and a fresh file in place of whatever held the name.
#include "files/own_file.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace {

struct OpenCase {
    const char *name;
    std::function<void(const fs::path &at, const fs::path &elsewhere)> plant;
    nlink_t names;
    bool opened;
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

void regular(const fs::path &at, const fs::path &) { write_file(at, "ours"); }
void second_name(const fs::path &at, const fs::path &elsewhere)
{
    write_file(at, "ours");
    fs::create_hard_link(at, elsewhere);
}
void third_name(const fs::path &at, const fs::path &elsewhere)
{
    second_name(at, elsewhere);
    fs::create_hard_link(at, elsewhere.string() + "-2");
}
void symlink_to_file(const fs::path &at, const fs::path &elsewhere)
{
    write_file(elsewhere, "the user's");
    fs::create_symlink(elsewhere, at);
}
void fifo(const fs::path &at, const fs::path &) { mkfifo(at.c_str(), 0600); }
void directory(const fs::path &at, const fs::path &) { fs::create_directory(at); }
void nothing(const fs::path &, const fs::path &) {}

const OpenCase kOpens[] = {
    {"regular", regular, 1, true},
    {"second_name_refused", second_name, 1, false},
    {"second_name_allowed", second_name, 2, true},
    {"third_name_refused", third_name, 2, false},
    {"symlink", symlink_to_file, 2, false},
    {"fifo", fifo, 1, false},
    {"directory", directory, 1, false},
    {"nothing", nothing, 1, false},
};

class OpenOwnFile : public testing::TestWithParam<OpenCase> {
protected:
    ScopedTempDir dir{"own-file-test"};
    const fs::path at = dir / ".upgrade-x";
    const fs::path elsewhere = dir / "elsewhere";
};

TEST_P(OpenOwnFile, OpensOnlyARegularFileOfOursWithFewNames)
{
    const OpenCase &c = GetParam();
    c.plant(at, elsewhere);
    struct stat st = {};
    fd_owner fd = open_own_file(at.c_str(), O_RDONLY, &st, c.names);
    EXPECT_EQ(c.opened, fd.is_open());
    if (fd.is_open()) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(fs::hard_link_count(at), st.st_nlink) << "st describes what was opened";
    }
}

// Whatever held the name goes (a link, never what it points to), and the
// new file is the user's alone.
TEST_P(OpenOwnFile, CreatesAfreshInPlaceOfAnythingButADirectory)
{
    const OpenCase &c = GetParam();
    c.plant(at, elsewhere);
    const bool directory_there = fs::is_directory(fs::symlink_status(at));
    const std::string before = fs::exists(elsewhere) ? read_file(elsewhere) : "";
    struct stat st = {};
    fd_owner fd = open_own_file(at.c_str(), O_WRONLY | O_CREAT, &st, c.names);
    ASSERT_EQ(!directory_there, fd.is_open());
    if (fd.is_open()) {
        EXPECT_TRUE(write_all(fd.get(), "new", 3));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_EQ("new", read_file(at));
    }
    if (fs::exists(elsewhere)) {
        EXPECT_EQ(before, read_file(elsewhere)) << "nothing reached through another name";
    }
}

INSTANTIATE_TEST_SUITE_P(Plants, OpenOwnFile, testing::ValuesIn(kOpens),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
