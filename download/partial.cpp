#include "download/partial.h"

#include "common/sha256.h"
#include "files/durable.h"
#include "files/own_file.h"
#include "files/working_files.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// An ETag or a date is far shorter; a longer line is no validator of ours.
constexpr size_t validator_max = 1024;

// ".upgrade-" and 16 hex digits of the URL's SHA-256, in path's directory.
std::string base_for(const char *url, const char *path)
{
    // The key depends on the URL alone: a new try of the same URL finds the same names, while
    // another URL gets its own pair.
    return directory_of(path) + std::string(working_file_prefix) + sha256_hex(url).substr(0, partial_key_digits);
}

// The first line of the tag, or "" when the tag is not ours to trust.
std::string read_validator(const std::string &tag_path)
{
    struct stat st;
    fd_owner fd = open_own_file(tag_path.c_str(), O_RDONLY, &st);
    if (!fd.is_open())
        return "";
    // The extra byte is for the newline: a validator of 1024 bytes still fits, while a longer line
    // shows no newline in the buffer and is rejected below, as is a line cut short.
    char buffer[validator_max + 1];
    ssize_t n = read_up_to(fd.get(), buffer, sizeof buffer);
    std::string_view text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    size_t end = text.find('\n');
    if (end == std::string_view::npos || !is_validator(text.substr(0, end)))
        return "";
    return std::string(text.substr(0, end));
}

// The part of an earlier try, open for appending, when it can be resumed.
fd_owner reopen_part(const partial_download &p, long long limit, struct stat *st)
{
    fd_owner fd = open_own_file(p.part_path.c_str(), O_RDWR | O_APPEND, st);
    // A part that has reached the limit is not resumed: with limit 1000, 999 bytes continue and
    // 1000 start over. A negative limit sets no bound.
    if (fd.is_open() && (st->st_size == 0 || (limit >= 0 && st->st_size >= limit)))
        fd.reset();
    return fd;
}

bool attach(fd_owner fd, const struct stat &st, partial_download *p)
{
    // part_file reads st only when fd is open, so a failed open may leave st unfilled.
    p->file = part_file(std::move(fd), st);
    return p->file.is_open();
}

// ".upgrade-" + 16 hex digits + ".part" or ".tag": what base_for names;
// and the part a differential download left.
bool is_partial_name(std::string_view name)
{
    // This name has no hex key, so the pattern below would miss it.
    if (name == differential_part_name)
        return true;
    if (!name.starts_with(working_file_prefix))
        return false;
    name.remove_prefix(working_file_prefix.size());
    // The length test comes first because it keeps begin() + 16 inside the name.
    if (name.size() < partial_key_digits ||
        !std::all_of(name.begin(), name.begin() + partial_key_digits,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    name.remove_prefix(partial_key_digits);
    return name == partial_part_suffix || name == partial_tag_suffix;
}

struct dir_closer {
    void operator()(DIR *dir) const { closedir(dir); }
};

}  // namespace

bool is_validator(std::string_view text)
{
    // A blank If-Range would be dropped, or match whatever the server holds.
    if (text.empty() || text.front() == ' ' || text.back() == ' ' || text == "\"\"" ||
        text == "W/\"\"")
        return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

bool open_partial(const char *url, const char *path, long long limit, bool may_resume,
                  partial_download *p)
{
    std::string base = base_for(url, path);
    p->part_path = base + std::string(partial_part_suffix);
    p->tag_path = base + std::string(partial_tag_suffix);
    p->validator = may_resume ? read_validator(p->tag_path) : "";
    struct stat st;
    fd_owner fd = p->validator.empty() ? fd_owner() : reopen_part(*p, limit, &st);
    if (fd.is_open()) {
        p->offset = st.st_size;
        return attach(std::move(fd), st, p);
    }
    // Whatever holds the names goes: a link, not its target.
    p->offset = 0;
    p->validator.clear();
    // The tag goes before the new part is made: a stop in between leaves no validator, whereas the
    // other order could pair the old validator with new bytes.
    unlink(p->tag_path.c_str());
    // st is passed by reference, so attach sees what open_own_file filled in, whichever argument
    // is evaluated first.
    return attach(open_own_file(p->part_path.c_str(), O_RDWR | O_APPEND | O_CREAT, &st), st, p);
}

bool restart_partial(partial_download *p)
{
    p->offset = 0;
    p->validator.clear();
    unlink(p->tag_path.c_str());
    return empty_part(p->file);
}

void note_validator(partial_download *p, const std::string &validator)
{
    // Resumed under its own validator: the tag already says it.
    if (validator == p->validator)
        return;
    p->validator.clear();
    if (!is_validator(validator)) {
        unlink(p->tag_path.c_str());
        return;
    }
    struct stat st;
    // Made afresh: a tag cut off while it is written has no line end and is
    // read as none.
    fd_owner fd = open_own_file(p->tag_path.c_str(), O_WRONLY | O_CREAT, &st);
    const std::string line = validator + "\n";
    if (!write_all(fd.get(), line.data(), line.size()) || !sync_file(fd.get()) || !fd.close() ||
        !sync_directory_of(p->tag_path.c_str())) {
        unlink(p->tag_path.c_str());
        return;
    }
    p->validator = validator;
}

void keep_partial(partial_download *p, const std::string &validator)
{
    struct stat st;
    // lstat looks at the name itself, so a link put in the part's place is discarded and gets no
    // tag.
    if (!is_validator(validator) || lstat(p->part_path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size == 0) {
        discard_partial(p);
        return;
    }
    fd_owner fd = open_own_file(p->tag_path.c_str(), O_WRONLY | O_CREAT, &st);
    std::string line = validator + "\n";
    bool written = write_all(fd.get(), line.data(), line.size());
    // close comes first in the test so that it runs even after a failed write; either failure
    // drops the pair.
    if (!fd.close() || !written)
        discard_partial(p);
}

void discard_partial(partial_download *p)
{
    p->file.close();
    unlink(p->part_path.c_str());
    unlink(p->tag_path.c_str());
}

void discard_other_partials(const char *path)
{
    std::string dir = directory_of(path);
    std::unique_ptr<DIR, dir_closer> listing(opendir(dir.empty() ? "." : dir.c_str()));
    if (!listing)
        return;
    // The descriptor belongs to the listing and closes with it. Calls relative to it stay in the
    // directory being read, even if its path changes meanwhile.
    int dir_fd = dirfd(listing.get());
    while (const dirent *entry = readdir(listing.get())) {
        struct stat st;
        // No key is compared, so the current URL's pair matches too while it still has these
        // names.
        if (!is_partial_name(entry->d_name) ||
            fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && st.st_uid == geteuid())
            unlinkat(dir_fd, entry->d_name, 0);
    }
}

bool drop_differential_part(const char *path)
{
    const std::string part = directory_of(path) + differential_part_name;
    struct stat st;
    // The unlink runs only after each check has passed; a link under this name stays, unlike in
    // discard_other_partials.
    return lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           unlink(part.c_str()) == 0;
}
