#include "delta/base.h"

#include "common/console.h"
#include "common/fd_io.h"
#include "files/own_file.h"
#include "files/working_files.h"

#include <fcntl.h>
#include <unistd.h>


namespace {


// The base is only ever read, and the installed package keeps its own name
// beside it: one other name is expected, more would be somebody's doing.
constexpr nlink_t base_names = 2;

// A second copy, for a file system that has no hard links.
bool copy_to_base(int from, const std::string &base)
{
    struct stat st;
    fd_owner to = open_own_file(base.c_str(), O_WRONLY | O_CREAT, &st);
    if (!to.is_open())
        return false;
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        ssize_t n = read_up_to(from, buffer, sizeof buffer, at);
        if (n < 0 || !write_all(to.get(), buffer, static_cast<size_t>(n)))
            return false;
        if (n < static_cast<ssize_t>(sizeof buffer))
            break;
        at += n;
    }
    return to.close();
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
    fd_owner fd = open_own_file(package_path, O_RDONLY, &package);
    if (fd.is_open()) {
        // Linked by name, then checked: the base must be the very file that
        // was opened and found to be ours, whatever took the name meanwhile.
        struct stat linked;
        if (link(package_path, base.c_str()) == 0) {
            if (lstat(base.c_str(), &linked) == 0 && linked.st_dev == package.st_dev &&
                linked.st_ino == package.st_ino)
                return true;
            unlink(base.c_str());
        } else if (copy_to_base(fd.get(), base)) {
            return true;
        } else {
            unlink(base.c_str());
        }
    }
    console_printf("cannot keep %s as the base for the next upgrade.\n", package_path);
    return false;
}

fd_owner open_base(const char *package_path, struct stat *st)
{
    return open_own_file(base_path_for(package_path).c_str(), O_RDONLY, st, base_names);
}
