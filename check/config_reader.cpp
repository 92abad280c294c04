#include "check/config_reader.h"

#include "common/console.h"
#include "common/fd_io.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Lines are read into a 1024-byte buffer, as the host tool's own reader
// does: a longer line arrives in pieces of 1023 bytes, each a line of its own.
constexpr size_t piece_limit = 1023;

// Token number `index` of line, split at spaces only: "5.7.3\n" is one token
// with its line feed, and runs of spaces make no empty tokens.
std::string_view nth_token(std::string_view line, int index)
{
    size_t pos = 0;
    for (int i = 1;; ++i) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos)
            return {};
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos)
            end = line.size();
        if (i == index)
            return line.substr(pos, end - pos);
        pos = end;
    }
}

// The value without the line terminator it carries: "5.7.3\r\n" as "5.7.3".
std::string_view without_terminator(std::string_view value)
{
    if (value.ends_with('\n'))
        value.remove_suffix(1);
    if (value.ends_with('\r'))
        value.remove_suffix(1);
    return value;
}

bool holds_control_byte(std::string_view text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Where the reading of one block stands.
struct block_reading {
    std::string_view name;
    std::string end_marker;
    int index;
    char *out;
    size_t out_size;
    bool in_block = false;
    bool over = false;   // the end marker, the value line, or its refusal came
    bool found = false;  // and `out` holds the value
};

void read_line(block_reading &r, std::string_view piece)
{
    const std::string_view line = piece.substr(0, piece.find('\0'));
    const std::string_view first = nth_token(line, 1);
    if (first.empty() || first.front() == '#')
        return;
    // Every end marker also contains the block name: test it first.
    if (first.find(r.end_marker) != std::string_view::npos) {
        r.over = true;
        return;
    }
    if (first.find(r.name) != std::string_view::npos) {
        r.in_block = true;
        return;
    }
    if (!r.in_block)
        return;
    r.over = true;
    // A NUL would cut the version where it stands, "5.7\0.3" read as "5.7".
    if (line.size() < piece.size()) {
        console_printf("config version line holds a NUL byte.\n");
        return;
    }
    const std::string_view value = nth_token(line, r.index);
    if (value.empty())
        return;
    if (holds_control_byte(without_terminator(value))) {
        console_printf("config version holds a control byte.\n");
        return;
    }
    if (value.size() >= r.out_size) {
        console_printf("config version is longer than %zu bytes.\n", r.out_size - 1);
        return;
    }
    memcpy(r.out, value.data(), value.size());
    r.out[value.size()] = '\0';
    r.found = true;
}

// Reads the whole pieces at the front of bytes until the reading is over;
// returns how many bytes they took. Before the end of the file a short
// piece without its line feed waits for the bytes that follow it.
size_t read_pieces(block_reading &r, std::string_view bytes, bool at_end)
{
    size_t used = 0;
    while (!r.over && used < bytes.size()) {
        const std::string_view rest = bytes.substr(used);
        const size_t feed = rest.substr(0, piece_limit).find('\n');
        const size_t length = feed != std::string_view::npos ? feed + 1 : std::min(rest.size(), piece_limit);
        if (feed == std::string_view::npos && length < piece_limit && !at_end)
            break;
        read_line(r, rest.substr(0, length));
        used += length;
    }
    return used;
}

block_reading reading_of(const char *name, char *out, size_t out_size, int index)
{
    return block_reading{name, std::string(name) + "_end", index, out, out_size};
}

// Opens path for reading when it is a regular file; -1 otherwise, with
// the reason in *why. A link to /dev/zero would be read without end and a
// FIFO would block the open until some writer came: the non-blocking open
// returns at once, and fstat then judges what was opened, so nothing can be
// swapped in between. Links are followed: config.ini belongs to the
// installation, which may keep it elsewhere, and it is only read.
int open_regular_file(const char *path, const char **why)
{
    struct stat st;
    int fd = open_without_waiting(path, &st);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        close(fd);
        return -1;
    }
    // Blocking reads once we know it is a plain file.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        *why = strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int parse_version_from_config(const char *name, const char *path, char *out, size_t out_size,
                              int index)
{
    const char *why = "";
    const fd_owner file(open_regular_file(path, &why));
    if (!file.is_open()) {
        console_printf("fopen config file fail.\n");
        // The line above names neither the file nor the cause; whoever
        // installed the host tool needs both.
        console_printf("cannot read %s: %s.\n", path, why);
        return -1;
    }
    block_reading r = reading_of(name, out, out_size, index);
    // The file may be large and belongs to the host tool: only the piece
    // not yet whole is held between reads.
    std::string pending;
    char block[16384];
    while (!r.over) {
        ssize_t n = read_up_to(file.get(), block, sizeof block);
        // A read error ends the reading as the end of the file does, but
        // the piece it cut short is not read.
        if (n < 0)
            break;
        const bool at_end = static_cast<size_t>(n) < sizeof block;
        pending.append(block, static_cast<size_t>(n));
        pending.erase(0, read_pieces(r, pending, at_end));
        if (at_end)
            break;
    }
    return 0;
}

bool parse_version_from_text(const char *name, std::string_view text, char *out, size_t out_size,
                             int index)
{
    block_reading r = reading_of(name, out, out_size, index);
    read_pieces(r, text, true);
    return r.found;
}
