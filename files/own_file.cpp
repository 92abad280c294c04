#include "files/own_file.h"

#include "common/console.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

// O_NONBLOCK so that even a FIFO or device swapped in after the lstat
// cannot hold the open; it means nothing for the regular file we accept.
constexpr int safe_flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool is_own_regular(const struct stat &st, nlink_t names)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink <= names;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

fd_owner open_own_file(const char *path, int flags, struct stat *st, nlink_t names)
{
    const bool fresh = flags & O_CREAT;
    struct stat named = {};
    if (fresh)
        unlink(path);
    else if (lstat(path, &named) != 0 || !is_own_regular(named, names))
        return fd_owner();  // looked at first, so that a device is not even opened (some act on open)
    fd_owner fd(fresh ? open(path, flags | O_EXCL | safe_flags, 0600) : open(path, flags | safe_flags));
    // What was opened must be what was looked at, whatever took the name meanwhile.
    if (fd.is_open() &&
        (fstat(fd.get(), st) != 0 || !is_own_regular(*st, names) || (!fresh && !same_file(*st, named))))
        fd.reset();
    return fd;
}

std::string directory_of(const char *path)
{
    std::string_view p(path);
    size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? "" : p.substr(0, slash + 1));
}

bool may_take_name(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT;
    return S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_uid == geteuid());
}

bool name_taken_by_another_user(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && st.st_uid != geteuid();
}

bool report_taken_name(const char *path)
{
    if (!name_taken_by_another_user(path))
        return false;
    console_printf("%s in the working directory belongs to another user: not replaced.\n", path);
    return true;
}
