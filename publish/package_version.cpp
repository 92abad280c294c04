#include "publish/package_version.h"

#include "common/fd_io.h"
#include "publish/tar_writer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

extern char **environ;

namespace {

// Bytes of the VERSION file the sample script reads: head -c 64.
constexpr size_t first_line_most = 64;

// The most a pax header or a GNU long name may take: a name, not a file.
constexpr uint64_t longest_meta = 1 << 20;

// An archive's headers and contents, read in order from a file or a pipe.
class tar_stream {
public:
    explicit tar_stream(int fd) : fd_(fd) {}

    // Reads exactly size bytes; false at the end (with nothing said) or on
    // an error (with *why set).
    bool read(char *data, size_t size, std::string *why)
    {
        ssize_t n = read_up_to(fd_, data, size);
        if (n < 0)
            *why = strerror(errno);
        else if (n > 0 && static_cast<size_t>(n) < size)
            *why = "it ends inside a member";
        offset += n > 0 ? static_cast<uint64_t>(n) : 0;
        return n >= 0 && static_cast<size_t>(n) == size;
    }

    // The next size bytes of content, their padding skipped too; the first
    // `keep` of them in *kept.
    bool take(uint64_t size, size_t keep, std::string *kept, std::string *why)
    {
        const uint64_t padded = size + tar_padding(size);
        kept->clear();
        char buffer[64 << 10];
        for (uint64_t left = padded; left > 0;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof buffer));
            if (!read(buffer, want, why)) {
                if (why->empty())
                    *why = "it ends inside a member";
                return false;
            }
            const uint64_t done = padded - left;
            if (done < keep && done < size)
                kept->append(buffer, std::min<uint64_t>({want, keep - done, size - done}));
            left -= want;
        }
        return true;
    }

    uint64_t offset = 0;

private:
    int fd_;
};

// A number field: octal digits among spaces and NULs, or base-256 with
// the top bit set, as GNU tar writes sizes past 8 GiB.
std::optional<uint64_t> number_field(std::string_view field)
{
    uint64_t value = 0;
    if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
        for (size_t i = 1; i < field.size(); ++i) {
            if (value >> 56)
                return std::nullopt;
            value = value << 8 | static_cast<unsigned char>(field[i]);
        }
        return value;
    }
    size_t at = field.find_first_not_of(' ');
    for (; at < field.size() && field[at] >= '0' && field[at] <= '7'; ++at)
        value = value << 3 | static_cast<uint64_t>(field[at] - '0');
    if (at < field.size() && field[at] != ' ' && field[at] != '\0')
        return std::nullopt;
    return value;
}

std::string_view text_field(std::string_view header, size_t at, size_t length)
{
    std::string_view field = header.substr(at, length);
    return field.substr(0, field.find('\0'));
}

// The path and size a pax header gives the member after it ("" and
// nothing where it gives none).
void read_pax(std::string_view records, std::string *path, std::optional<uint64_t> *size)
{
    while (!records.empty()) {
        size_t space = records.find(' ');
        uint64_t length = 0;
        for (size_t i = 0; i < space && i < records.size(); ++i)
            length = records[i] >= '0' && records[i] <= '9' ? length * 10 + (records[i] - '0') : 0;
        if (space == std::string_view::npos || length <= space + 1 || length > records.size())
            return;
        std::string_view record = records.substr(space + 1, length - space - 2);  // without its line feed
        records.remove_prefix(length);
        const size_t equals = record.find('=');
        if (equals == std::string_view::npos)
            continue;
        if (record.substr(0, equals) == "path")
            *path = record.substr(equals + 1);
        else if (std::string_view digits = record.substr(equals + 1);
                 record.substr(0, equals) == "size" && !digits.empty() && digits.size() < 20 &&
                 digits.find_first_not_of("0123456789") == std::string_view::npos)
            *size = std::stoull(std::string(digits));
    }
}

// "./VERSION" unpacks where "VERSION" does.
std::string top_level_name(std::string name)
{
    while (name.starts_with("./"))
        name.erase(0, 2);
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    return name;
}

// The first line as `head -c 64 | head -n 1 | tr '\000' '?'` and the
// script's CR removal leave it.
std::string first_line(std::string text)
{
    text = text.substr(0, std::min(text.find('\n'), first_line_most));
    std::replace(text.begin(), text.end(), '\0', '?');
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

// Walks the archive on stream to its end.
package_version_file scan_archive(tar_stream &stream)
{
    package_version_file found;
    std::string header(tar_block, '\0'), why, meta, pax_path, long_name;
    std::optional<uint64_t> pax_size;
    for (bool first = true;; first = false) {
        const uint64_t at = stream.offset;
        if (!stream.read(header.data(), header.size(), &why)) {
            // Too short for a header: no archive. Its end blocks missing:
            // tar takes it as it is.
            if (why.empty() || first)
                return first ? package_version_file{} : found;
            return {package_version_file::unreadable, "", why};
        }
        if (header.find_first_not_of('\0') == std::string::npos)
            return found;  // the end blocks
        if (text_field(header, 257, 6).substr(0, 5) != "ustar") {
            if (first)
                return {};  // a package of another kind
            return {package_version_file::unreadable, "", "its header at byte " + std::to_string(at) +
                                                              " is no tar header"};
        }
        std::optional<uint64_t> size = number_field(std::string_view(header).substr(124, 12));
        if (!size)
            return {package_version_file::unreadable, "", "its header at byte " + std::to_string(at) +
                                                              " holds no size"};
        const char type = header[156];
        // A pax header, or GNU's long name or long link target, describes
        // the member after it.
        if (type == 'x' || type == 'L' || type == 'K') {
            if (*size > longest_meta ||
                !stream.take(*size, static_cast<size_t>(*size), &meta, &why))
                return {package_version_file::unreadable, "",
                        why.empty() ? "a header at byte " + std::to_string(at) + " is too long" : why};
            if (type == 'L')
                long_name = meta.substr(0, meta.find('\0'));
            else if (type == 'x')
                read_pax(meta, &pax_path, &pax_size);
            continue;
        }
        std::string name = !pax_path.empty() ? pax_path : !long_name.empty() ? long_name : "";
        if (name.empty()) {
            // Only POSIX headers ("ustar\0") have a prefix there; GNU's
            // ("ustar  ") keep times in those bytes.
            std::string_view prefix = header[262] == '\0' ? text_field(header, 345, 155) : "";
            name = std::string(prefix) + (prefix.empty() ? "" : "/") + std::string(text_field(header, 0, 100));
        }
        const uint64_t content = pax_size ? *pax_size : *size;
        pax_path.clear();
        long_name.clear();
        pax_size.reset();
        // Links, devices and FIFOs carry no content whatever their size says.
        const bool has_content = std::string_view("12346").find(type) == std::string_view::npos;
        const bool version_file = type != 'g' && top_level_name(name) == "VERSION";
        const bool regular = type == '0' || type == '\0' || type == '7';
        if (!stream.take(has_content ? content : 0, version_file && regular ? first_line_most : 0, &meta, &why))
            return {package_version_file::unreadable, "", why};
        if (version_file)
            found = regular ? package_version_file{package_version_file::regular, first_line(meta), ""}
                            : package_version_file{package_version_file::not_regular, "", ""};
    }
}

// Runs argv reading from in_fd; the pipe it writes to in *out. The pid, or
// -1 with *why set.
pid_t start_decompressor(const char *const *argv, int in_fd, fd_owner *out, std::string *why)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        *why = strerror(errno);
        return -1;
    }
    fd_owner reading(ends[0]), writing(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, writing.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int status = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
        *why = std::string(argv[0]) + (status == ENOENT ? " is not installed" : std::string(": ") + strerror(status));
        return -1;
    }
    *out = std::move(reading);
    return pid;
}

// How the decompressor ended, or "" when it ended well.
std::string decompressor_fault(pid_t pid, const char *name)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return std::string("lost track of ") + name;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    return std::string(name) + (WIFSIGNALED(status) ? " was ended by signal " + std::to_string(WTERMSIG(status))
                                                    : " failed with exit status " +
                                                          std::to_string(WEXITSTATUS(status)));
}

}  // namespace

package_version_file read_package_version(const std::string &path)
{
    fd_owner fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.is_open() || fstat(fd.get(), &st) != 0)
        return {package_version_file::unreadable, "", strerror(errno)};
    if (!S_ISREG(st.st_mode))
        return {package_version_file::unreadable, "", "not a regular file"};
    unsigned char magic[4] = {};
    if (read_up_to(fd.get(), reinterpret_cast<char *>(magic), sizeof magic, 0) < 0)
        return {package_version_file::unreadable, "", strerror(errno)};
    static const char *const gunzip[] = {"gzip", "-dc", nullptr};
    static const char *const unzstd[] = {"zstd", "-qdc", nullptr};
    const char *const *decompressor = magic[0] == 0x1f && magic[1] == 0x8b ? gunzip
                                      : magic[0] == 0x28 && magic[1] == 0xb5 && magic[2] == 0x2f &&
                                              magic[3] == 0xfd
                                          ? unzstd
                                          : nullptr;
    if (!decompressor) {
        tar_stream stream(fd.get());
        return scan_archive(stream);
    }
    std::string why;
    fd_owner output;
    const pid_t pid = start_decompressor(decompressor, fd.get(), &output, &why);
    if (pid < 0)
        return {package_version_file::unreadable, "", why};
    tar_stream stream(output.get());
    package_version_file found = scan_archive(stream);
    // Read to its end, so that the decompressor's own verdict on the whole
    // stream counts, and it never meets a closed pipe.
    char rest[64 << 10];
    ssize_t n;
    while ((n = read_up_to(output.get(), rest, sizeof rest)) > 0) {
    }
    output.reset();
    const std::string fault = decompressor_fault(pid, decompressor[0]);
    if (!fault.empty() && found.state != package_version_file::unreadable)
        return {package_version_file::unreadable, "", fault};
    return found;
}

std::string package_version_fault(const package_version_file &file, const std::string &version,
                                  const std::string &shown)
{
    switch (file.state) {
    case package_version_file::none:
        return "";
    case package_version_file::regular:
        if (file.version == version)
            return "";
        return shown + " holds a VERSION file that says \"" + printable_name(file.version) + "\", not " +
               printable_name(version) + ": an install script that takes the version from it records \"" +
               printable_name(file.version) + "\", and installations are offered " + printable_name(version) +
               " again at every start";
    case package_version_file::not_regular:
        return shown + " holds a VERSION that is not a regular file, which the install script refuses";
    case package_version_file::unreadable:
        break;
    }
    return "cannot look for a VERSION file in " + shown + ": " + file.why;
}
