#include "check/config_reader.h"

#include "common/console.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

// Opens path for reading when it is a regular file; nullptr otherwise. A
// link to /dev/zero would be read without end and a FIFO would block the
// open until some writer came: the non-blocking open returns at once, and
// fstat then judges what was opened, so nothing can be swapped in between.
// Links are followed: config.ini belongs to the installation, which may
// keep it elsewhere, and it is only read. On failure *why says why.
FILE *open_regular_file(const char *path, const char **why)
{
    struct stat st;
    int fd = open_without_waiting(path, &st);
    if (fd < 0) {
        *why = strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        close(fd);
        return nullptr;
    }
    // Back to blocking reads for stdio once we know it is a plain file.
    FILE *file =
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 ? fdopen(fd, "r") : nullptr;
    if (!file) {
        *why = strerror(errno);
        close(fd);
    }
    return file;
}

}  // namespace

int parse_version_from_config(const char *name, const char *path, char *out, size_t out_size,
                              int index)
{
    const std::string end_marker = std::string(name) + "_end";
    const char *why = "";
    std::unique_ptr<FILE, decltype(&fclose)> file(open_regular_file(path, &why), fclose);
    if (!file) {
        console_printf("fopen config file fail.\n");
        // The line above names neither the file nor the cause; whoever
        // installed the host tool needs both.
        console_printf("cannot read %s: %s.\n", path, why);
        return -1;
    }
    char buf[1024] = {};
    bool in_block = false;
    // A line longer than the buffer arrives in pieces; each piece counts as a
    // line of its own.
    while (fgets(buf, sizeof buf, file.get())) {
        std::string_view line(buf);  // a NUL byte ends the line here
        std::string_view first = nth_token(line, 1);
        if (first.empty() || first.front() == '#')
            continue;
        // Every end marker also contains the block name: test it first.
        if (first.find(end_marker) != std::string_view::npos)
            break;
        if (first.find(name) != std::string_view::npos) {
            in_block = true;
            continue;
        }
        if (!in_block)
            continue;
        std::string_view value = nth_token(line, index);
        if (value.empty())
            break;
        if (value.size() >= out_size) {
            console_printf("config version is longer than %zu bytes.\n", out_size - 1);
            break;
        }
        memcpy(out, value.data(), value.size());
        out[value.size()] = '\0';
        break;
    }
    return 0;
}
