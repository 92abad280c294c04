#include "files/own_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

// O_NONBLOCK so that even a FIFO or device swapped in after the lstat
// cannot hold the open; it means nothing for the regular file we accept.
constexpr int safe_flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A second name would let a write reach a file somewhere else.
bool is_own_regular(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

int checked(int fd, struct stat *st)
{
    if (fd >= 0 && (fstat(fd, st) != 0 || !is_own_regular(*st))) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int open_own_file(const char *path, int flags, struct stat *st)
{
    // Looked at first, so that a device is not even opened (some act on open).
    struct stat named;
    if (lstat(path, &named) != 0 || !is_own_regular(named))
        return -1;
    int fd = checked(open(path, flags | safe_flags), st);
    if (fd >= 0 && (st->st_dev != named.st_dev || st->st_ino != named.st_ino)) {
        close(fd);
        return -1;
    }
    return fd;
}

int create_own_file(const char *path, int flags, struct stat *st)
{
    unlink(path);
    return checked(open(path, flags | O_CREAT | O_EXCL | safe_flags, 0600), st);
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
