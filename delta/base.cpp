#include "delta/base.h"

#include "common/console.h"
#include "files/durable.h"
#include "files/fd_io.h"
#include "files/own_file.h"
#include "files/working_files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>


namespace {


// The base is only ever read, and the installed package keeps its own name
// beside it: one other name is expected, more would be somebody's doing.
bool is_own_base(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink <= 2;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A second copy, for a file system that has no hard links.
bool copy_to_base(int from, const std::string &base)
{
    struct stat st;
    fd_owner to(create_own_file(base.c_str(), O_WRONLY, &st));
    if (to.fd < 0)
        return false;
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        ssize_t n = pread(from, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && !write_all(to.fd, buffer, static_cast<size_t>(n))))
            return false;
        if (n == 0)
            break;
        at += n;
    }
    if (!sync_file(to.fd))
        return false;
    int fd = to.fd;
    to.fd = -1;
    return close(fd) == 0;
}

}  // namespace

std::string base_path_for(const char *package_path)
{
    return directory_of(package_path) + base_file_name;
}

bool keep_base(const char *package_path)
{
    std::string base = base_path_for(package_path);
    unlink(base.c_str());
    struct stat package;
    fd_owner fd(open_own_file(package_path, O_RDONLY, &package));
    if (fd.fd >= 0) {
        // Linked by name, then checked: the base must be the very file that
        // was opened and found to be ours, whatever took the name meanwhile.
        struct stat linked;
        // The package's bytes are on the disk already (a copy's are once
        // made); the base's name goes there too, for the next upgrade.
        if (link(package_path, base.c_str()) == 0) {
            if (lstat(base.c_str(), &linked) == 0 && same_file(linked, package)) {
                sync_directory_of(base.c_str());
                return true;
            }
            unlink(base.c_str());
        } else if (copy_to_base(fd.fd, base)) {
            sync_directory_of(base.c_str());
            return true;
        } else {
            unlink(base.c_str());
        }
    }
    console_printf("cannot keep %s as the base for the next upgrade.\n", package_path);
    return false;
}

int open_base(const char *package_path, struct stat *st)
{
    std::string base = base_path_for(package_path);
    // Looked at first, so that a device is not even opened.
    struct stat named;
    if (lstat(base.c_str(), &named) != 0 || !is_own_base(named))
        return -1;
    int fd = open(base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, st) != 0 || !is_own_base(*st) || !same_file(*st, named))) {
        close(fd);
        return -1;
    }
    return fd;
}
