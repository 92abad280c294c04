#include "check/config_reader.h"
#include "common/console.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct ConfigCase {
    const char *name;
    std::string file;
    // Tokens count from 1 and are split at spaces alone; the last one keeps its line end. "5.7.3
    // beta\n" gives "5.7.3" for 1 and "beta\n" for 2.
    int index;
    const char *expected;  // what `out` holds afterwards; "KEEP" is its old value
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace.
// Without it a failure would dump the struct's raw bytes instead of the case name.
void PrintTo(const ConfigCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string kLong(1500, 'x');

const ConfigCase kCases[] = {
    {"unix_line_ends", "qmx_version\n5.7.3\nqmx_version_end\n", 1, "5.7.3\n"},
    {"windows_line_ends", "qmx_version\r\n5.7.3\r\nqmx_version_end\r\n", 1, "5.7.3\r\n"},
    {"second_word_ends_token", "qmx_version\n5.7.3 beta\nqmx_version_end\n", 1, "5.7.3"},
    {"second_token", "qmx_version\n5.7.3 beta\nqmx_version_end\n", 2, "beta\n"},
    {"token_missing", "qmx_version\n5.7.3\nqmx_version_end\n", 2, "KEEP"},
    {"leading_spaces_and_runs", "qmx_version\n   5.7.3    beta\n", 2, "beta\n"},
    {"tab_is_no_separator", "qmx_version\n5.7.3 beta\tgamma\n", 2, "KEEP"},
    {"no_final_line_feed", "qmx_version\n5.7.3", 1, "5.7.3"},
    {"hash_then_name_is_comment", "#qmx_version\n5.7.3\n", 1, "KEEP"},
    {"hash_space_name_is_comment", "# qmx_version\n5.7.3\n", 1, "KEEP"},
    {"comment_inside_block", "qmx_version\n# installed by setup\n5.7.3\n", 1, "5.7.3\n"},
    {"name_in_brackets", "[qmx_version]\n5.7.3\n", 1, "5.7.3\n"},
    {"name_with_equals", "qmx_version=1\n5.7.3\n", 1, "5.7.3\n"},
    {"name_after_spaces", "   qmx_version\n5.7.3\n", 1, "5.7.3\n"},
    {"name_is_case_sensitive", "QMX_VERSION\n5.7.3\n", 1, "KEEP"},
    {"empty_block", "qmx_version\nqmx_version_end\n9.0\n", 1, "KEEP"},
    {"value_before_block_ignored", "1.0\nother\nqmx_version\n5.7.3\n", 1, "5.7.3\n"},
    {"empty_line_is_the_value", "qmx_version\n\n5.7.3\n", 1, "\n"},
    {"spaces_line_is_the_value", "qmx_version\n   \n5.7.3\n", 1, "\n"},
    {"end_marker_first_stops", "qmx_version_end\nqmx_version\n5.7.3\n", 1, "KEEP"},
    {"value_on_start_line_not_read", "qmx_version 5.7.3\nqmx_version_end\n", 1, "KEEP"},
    {"repeated_name_line_skipped", "qmx_version\nqmx_version\n5.7.3\n", 1, "5.7.3\n"},
    {"no_block", "[host]\nname = tool\n", 1, "KEEP"},
    {"empty_file", "", 1, "KEEP"},
    {"nul_starts_line", std::string("qmx_version\n\0" "5.7.3\n6.0\n", 23), 1, "6.0\n"},
    {"binary_bytes", "\x01\xff\xfeqmx_version\n\x80\x81\n", 1, "\x80\x81\n"},
    // 15 characters fit the 16-byte field; 16 do not and are refused whole.
    {"value_of_15_fits", "qmx_version\n123456789012345", 1, "123456789012345"},
    {"value_of_16_refused", "qmx_version\n1234567890123456", 1, "KEEP"},
    {"value_with_terminator_too_long", "qmx_version\n12345678901234\r\n", 1, "KEEP"},
    // A long line arrives in 1023-byte pieces, each read as a line.
    {"long_line_piece_is_value", "qmx_version\n" + kLong + " 5.7.3\n", 1, "KEEP"},
    {"long_comment_tail_is_a_line", "#" + std::string(1022, 'c') + "qmx_version\n5.7.3\n", 1,
     "5.7.3\n"},
    {"five_megabyte_line", std::string(5 << 20, 'z') + "\nqmx_version\n5.7.3\n", 1, "5.7.3\n"},
    // Read in blocks, the file's lines straddle them: here the block name
    // crosses the 64 KiB mark.
    {"name_across_64_kib", std::string(40000, '#') + "\n" + std::string(25529, '\n') +
     "qmx_version\n5.7.3\n", 1, "5.7.3\n"},
};

class ConfigReader : public testing::TestWithParam<ConfigCase> {
protected:
    ScopedTempDir dir;
    std::string said;
    void SetUp() override { console_capture = &said; }
    // Unhooked here because the string dies with the fixture, right after TearDown, and
    // console_capture would then dangle.
    void TearDown() override { console_capture = nullptr; }
};

// The file, read block by block, and its bytes read at once give one value.
TEST_P(ConfigReader, ReadsTheVersionLine)
{
    const ConfigCase &c = GetParam();
    write_file(dir / "config.ini", c.file);
    char out[16] = "KEEP";
    // 0 means that the file was read, not that a value was found: the "KEEP" cases return 0 as
    // well, and the buffer tells them apart.
    EXPECT_EQ(0, parse_version_from_config("qmx_version", (dir / "config.ini").c_str(), out,
                                           c.index));
    EXPECT_STREQ(c.expected, out);

    char from_text[16] = "KEEP";
    EXPECT_EQ(strcmp(c.expected, "KEEP") != 0,
              parse_version_from_text("qmx_version", c.file, from_text, sizeof from_text, c.index));
    EXPECT_STREQ(c.expected, from_text);
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigReader, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigReader, MissingFileSaysSoAndKeepsTheValue)
{
    char out[16] = "KEEP";
    EXPECT_EQ(-1, parse_version_from_config("qmx_version", (dir / "none.ini").c_str(), out, 1));
    EXPECT_STREQ("KEEP", out);
    EXPECT_EQ("fopen config file fail.\ncannot read " + (dir / "none.ini").string() +
                  ": No such file or directory.\n",
              said);
}

// What a read of config.ini gave, as a forked child saw it.
struct ReadOutcome {
    int result;
    std::string out;
    std::string said;
};

// Reads path in a forked child, so that a read that never ends shows as a
// failure after `limit` rather than as a test run that hangs.
std::optional<ReadOutcome> read_with_time_limit(const fs::path &path, std::chrono::seconds limit)
{
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::string said;
        console_capture = &said;
        char out[16] = "KEEP";
        int result = parse_version_from_config("qmx_version", path.c_str(), out, 1);
        // The first two fields cannot hold a NUL and the third runs to the end, so two separators
        // are enough: a plain success is "0", NUL, "5.7.3\n", NUL.
        std::string report = std::to_string(result) + '\0' + out + '\0' + said;
        ssize_t ignored = write(fds[1], report.data(), report.size());
        (void)ignored;
        // _exit skips static destructors, atexit handlers and the flush of stdio buffers copied by
        // fork, and keeps the child from returning into the test run as a second runner.
        _exit(0);
    }
    // The parent's copy of the write end has to go, or read would not see end of file when the
    // child exits.
    close(fds[1]);
    std::string report;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Recomputed each round, so several short reads share one limit rather than getting a
        // fresh one each.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p = {fds[0], POLLIN, 0};
        // A non-positive rest is caught before poll, since a negative timeout would make poll wait
        // without end. A timeout and a poll error both end the child.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            kill(child, SIGKILL);
            report.clear();
            break;
        }
        char buf[256];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        report.append(buf, n);
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
    size_t a = report.find('\0'), b = report.find('\0', a + 1);
    if (a == std::string::npos || b == std::string::npos)
        return std::nullopt;
    return ReadOutcome{std::stoi(report.substr(0, a)), report.substr(a + 1, b - a - 1),
                       report.substr(b + 1)};
}

struct SpecialCase {
    const char *name;
    void (*make)(const fs::path &config);
    ReadOutcome expected;
};

void PrintTo(const SpecialCase &c, std::ostream *os)
{
    *os << c.name;
}

// The second line names the file; {path} stands for it.
const ReadOutcome kNotRegular = {-1, "KEEP",
                                 "fopen config file fail.\ncannot read {path}: not a regular file.\n"};

const SpecialCase kSpecialCases[] = {
    // Read, it never ends: NUL bytes without a line end, at full speed.
    {"link_to_dev_zero", [](const fs::path &c) { fs::create_symlink("/dev/zero", c); }, kNotRegular},
    // Opened for reading, it waits for a writer that never comes.
    {"fifo", [](const fs::path &c) { ASSERT_EQ(0, mkfifo(c.c_str(), 0600)); }, kNotRegular},
    {"directory", [](const fs::path &c) { fs::create_directory(c); }, kNotRegular},
    {"dangling_link", [](const fs::path &c) { fs::create_symlink("nowhere.ini", c); },
     {-1, "KEEP", "fopen config file fail.\ncannot read {path}: No such file or directory.\n"}},
    {"link_under_a_file",
     [](const fs::path &c) {
         write_file(c.parent_path() / "file", "");
         // The target is relative to the link's own directory. "file" is a regular file, so
         // looking up a name beneath it fails with "Not a directory", not with "No such file or
         // directory".
         fs::create_symlink("file/config.ini", c);
     },
     {-1, "KEEP", "fopen config file fail.\ncannot read {path}: Not a directory.\n"}},
    {"link_to_regular_file",
     [](const fs::path &c) {
         write_file(c.parent_path() / "kept elsewhere.ini", "qmx_version\n5.7.3\n");
         fs::create_symlink("kept elsewhere.ini", c);
     },
     {0, "5.7.3\n", ""}},
};

class SpecialConfig : public testing::TestWithParam<SpecialCase> {
protected:
    ScopedTempDir dir;
};

TEST_P(SpecialConfig, OnlyARegularFileIsRead)
{
    const SpecialCase &c = GetParam();
    const fs::path path = dir / "config.ini";
    c.make(path);
    auto got = read_with_time_limit(path, std::chrono::seconds(5));
    ASSERT_TRUE(got) << "the read did not end within 5 s";
    EXPECT_EQ(c.expected.result, got->result);
    EXPECT_EQ(c.expected.out, got->out);
    std::string said = c.expected.said;
    // 6 is the length of "{path}". The real path is known only once the temporary directory
    // exists, so the table cannot spell it out.
    if (size_t at = said.find("{path}"); at != std::string::npos)
        said.replace(at, 6, path.string());
    EXPECT_EQ(said, got->said);
}

INSTANTIATE_TEST_SUITE_P(Files, SpecialConfig, testing::ValuesIn(kSpecialCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigReader, OverlongValueIsRefusedWithOneLine)
{
    // 17 characters and a line feed, 18 bytes against room for 15. The read itself still returns
    // 0; the refusal shows in the message and the kept value.
    write_file(dir / "config.ini", "qmx_version\n1.2.3.4.5.6.7.8.9\n");
    char out[16] = "KEEP";
    EXPECT_EQ(0, parse_version_from_config("qmx_version", (dir / "config.ini").c_str(), out, 1));
    EXPECT_STREQ("KEEP", out);
    EXPECT_EQ("config version is longer than 15 bytes.\n", said);
}

struct RefusedValue {
    const char *name;
    std::string file;
    const char *line;
};

// A version with a byte no version holds is refused whole, with its line:
// the NUL would cut it, a tab or an escape would reach the label and the
// install script.
TEST_F(ConfigReader, AVersionWithANulOrControlByteIsRefusedWithOneLine)
{
    const RefusedValue cases[] = {
        {"nul_inside", std::string("qmx_version\n5.7\0.3\n", 18), "config version line holds a NUL byte.\n"},
        {"nul_after_the_value", std::string("qmx_version\n5.7.3 \0x\n", 20),
         "config version line holds a NUL byte.\n"},
        {"tab", "qmx_version\n5.7\t3\n", "config version holds a control byte.\n"},
        {"escape", "qmx_version\n5.7.3\x1b[31m\n", "config version holds a control byte.\n"},
        {"delete", "qmx_version\n5.7.3\x7f\n", "config version holds a control byte.\n"},
        {"lone_carriage_return_inside", "qmx_version\n5.7\r3\n", "config version holds a control byte.\n"},
    };
    for (const RefusedValue &c : cases) {
        SCOPED_TRACE(c.name);
        said.clear();
        write_file(dir / "config.ini", c.file);
        char out[16] = "KEEP";
        EXPECT_EQ(0, parse_version_from_config("qmx_version", (dir / "config.ini").c_str(), out, 1));
        EXPECT_STREQ("KEEP", out);
        EXPECT_EQ(c.line, said);
        char from_text[16] = "KEEP";
        EXPECT_FALSE(parse_version_from_text("qmx_version", c.file, from_text, sizeof from_text, 1));
        EXPECT_STREQ("KEEP", from_text);
    }
}

TEST_F(ConfigReader, WritesNoByteBeyondTheValue)
{
    write_file(dir / "config.ini", "qmx_version\n5.7\n");
    char out[16];
    // Marked bytes show a write past the terminator: "5.7\n" and its NUL take 5 bytes, and the
    // other 11 must still be '#'.
    memset(out, '#', sizeof out);
    parse_version_from_config("qmx_version", (dir / "config.ini").c_str(), out, 1);
    EXPECT_EQ(std::string("5.7\n\0###########", 16), std::string(out, 16));
}

}  // namespace
