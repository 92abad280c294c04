#include "delta/base_index.h"

#include "common/fd_io.h"
#include "delta/base.h"
#include "files/durable.h"
#include "files/own_file.h"
#include "files/working_files.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::string_view magic = "upgrade base index v1\n";
// As for a fetched index: far beyond the index of any package.
constexpr off_t largest_index = 64 << 20;


// The line that ties the index to one state of one file.
std::string identity_of(const struct stat &st, const char *what = "base")
{
    char line[160];
    snprintf(line, sizeof line, "%s %ju %ju %jd %jd %ld\n", what, static_cast<uintmax_t>(st.st_dev),
             static_cast<uintmax_t>(st.st_ino), static_cast<intmax_t>(st.st_size),
             static_cast<intmax_t>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
    return line;
}

// A base copied from the package (from another file system) shares no
// inode with it: the line after the base's names the package instead, so
// that the next base can let it go as it does the second name of a linked
// one.
std::string copied_package_line(const char *package_path, const struct stat &base)
{
    struct stat package;
    if (base.st_nlink != 1 || lstat(package_path, &package) != 0 || !S_ISREG(package.st_mode) ||
        package.st_ino == base.st_ino || package.st_size != base.st_size)
        return "";
    return identity_of(package, "package");
}

constexpr std::string_view package_tag = "package ";

// Skips the copied package's line after the base's, where there is one.
void skip_package_line(std::string_view *rest)
{
    if (!rest->starts_with(package_tag))
        return;
    const size_t end = rest->find('\n');
    rest->remove_prefix(end == std::string_view::npos ? rest->size() : end + 1);
}

// The index is what proves a base the updater's own, and the package
// installed before goes with such a base: a second name for a file of the
// user's, put at the base's name since it was kept, must not be indexed.
bool is_second_name_of_package(const char *package_path, const struct stat &base)
{
    struct stat package;
    return base.st_nlink == 1 || lstat(package_path, &package) != 0 ||
           (package.st_dev == base.st_dev && package.st_ino == base.st_ino);
}

std::optional<chunk_index> chunk_base(int fd, const std::function<bool()> &go_on)
{
    chunk_index index{default_chunk_params, 0, {}};
    bool read = chunk_stream(fd, index.params, [&](const chunk &c) {
        index.chunks.push_back(c);
        index.size += c.length;
        return go_on();
    });
    if (!read)
        return std::nullopt;
    return index;
}

// The index at path, when it names the base open as `base`.
std::optional<chunk_index> read_index(const std::string &path, const struct stat &base)
{
    struct stat st;
    fd_owner in = open_own_file(path.c_str(), O_RDONLY, &st);
    if (!in.is_open() || st.st_size > largest_index)
        return std::nullopt;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (!text.empty() && !pread_all(in.get(), text.data(), text.size(), 0))
        return std::nullopt;
    std::string_view rest(text);
    const std::string identity = identity_of(base);
    if (!rest.starts_with(magic) || !rest.substr(magic.size()).starts_with(identity))
        return std::nullopt;
    rest.remove_prefix(magic.size() + identity.size());
    skip_package_line(&rest);
    const char *why = "";
    std::optional<chunk_index> index = read_chunk_index(rest, &why);
    if (!index || index->size != static_cast<uint64_t>(base.st_size))
        return std::nullopt;
    return index;
}

// Writes the index of the base whose fstat is base_st, to the disk with its
// name.
bool write_index(const std::string &path, const struct stat &base_st, const chunk_index &index,
                 const std::string &package_line = "")
{
    std::string text = std::string(magic) + identity_of(base_st) + package_line + format_chunk_index(index);
    struct stat st;
    fd_owner out = open_own_file(path.c_str(), O_WRONLY | O_CREAT, &st);
    bool written = write_all(out.get(), text.data(), text.size()) && sync_file(out.get());
    if (!out.close() || !written)
        unlink(path.c_str());
    else
        sync_directory_of(path.c_str());
    return written;
}

}  // namespace

bool keep_base_index(const char *package_path, const chunk_index *known,
                     const std::function<bool()> &go_on)
{
    std::string path = base_index_path_for(package_path);
    if (path.empty())
        return false;
    unlink(path.c_str());
    struct stat base_st;
    fd_owner base = open_base(package_path, &base_st);
    if (!base.is_open() || !is_second_name_of_package(package_path, base_st))
        return false;
    std::optional<chunk_index> chunked;
    // A compact index names its chunks by the first digits of their hashes
    // only: the next upgrade may find them under a text index's whole ones.
    const bool whole_hashes =
        known && std::all_of(known->chunks.begin(), known->chunks.end(),
                             [](const chunk &c) { return c.sha256.size() == 64; });
    if (!whole_hashes || known->size != static_cast<uint64_t>(base_st.st_size)) {
        chunked = chunk_base(base.get(), go_on);
        if (!chunked || chunked->size != static_cast<uint64_t>(base_st.st_size))
            return false;
        known = &*chunked;
    }
    return write_index(path, base_st, *known, copied_package_line(package_path, base_st));
}

bool save_base_index(const char *package_path, const struct stat &base, const chunk_index &index)
{
    const std::string path = base_index_path_for(package_path);
    if (path.empty() || index.size != static_cast<uint64_t>(base.st_size))
        return false;
    unlink(path.c_str());
    return write_index(path, base, index);
}

std::optional<chunk_index> kept_base_index(const char *package_path, const struct stat &base)
{
    return read_index(base_index_path_for(package_path), base);
}

std::optional<chunk_index> old_base_index(const char *package_path, const struct stat &base)
{
    return read_index(directory_of(package_path) + base_index_name, base);
}

bool base_index_names(const char *package_path, const struct stat &base)
{
    return saved_index_names(base_index_path_for(package_path).c_str(), base);
}

bool saved_index_names(const char *index_path, const struct stat &base)
{
    struct stat st;
    fd_owner in = open_own_file(index_path, O_RDONLY, &st);
    const std::string head = std::string(magic) + identity_of(base);
    std::string text(head.size(), '\0');
    return in.is_open() && st.st_size > static_cast<off_t>(head.size()) &&
           pread_all(in.get(), text.data(), text.size(), 0) && text == head;
}

bool copied_package_of(const char *package_path, const struct stat &base, struct stat *package)
{
    struct stat st;
    fd_owner in = open_own_file(base_index_path_for(package_path).c_str(), O_RDONLY, &st);
    const std::string head = std::string(magic) + identity_of(base);
    // The package's line is as long as the base's, give or take its tag.
    std::string text(std::min<size_t>(static_cast<size_t>(st.st_size), 2 * head.size()), '\0');
    if (!in.is_open() || !pread_all(in.get(), text.data(), text.size(), 0) || !text.starts_with(head))
        return false;
    uintmax_t dev, ino;
    intmax_t size, sec;
    long nsec;
    char end;
    if (sscanf(text.c_str() + head.size(), "package %ju %ju %jd %jd %ld%c", &dev, &ino, &size, &sec, &nsec,
               &end) != 6 ||
        end != '\n')
        return false;
    *package = {};
    package->st_dev = static_cast<dev_t>(dev);
    package->st_ino = static_cast<ino_t>(ino);
    package->st_size = static_cast<off_t>(size);
    package->st_mtim = {static_cast<time_t>(sec), nsec};
    return true;
}

void forget_base_index(const char *package_path)
{
    unlink(base_index_path_for(package_path).c_str());
}
