#include "files/durable.h"

#include "common/fd_io.h"
#include "files/own_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

bool sync_file(int fd)
{
    if (fsync(fd) == 0)
        return true;
    // Special file systems (some FUSE ones) have no sync to offer: there is
    // nothing more this program could do for them.
    return errno == EINVAL || errno == ENOSYS || errno == EROFS;
}

void start_writing_out(int fd, uint64_t offset, uint64_t length)
{
    // Only a head start: whatever it cannot do, sync_file does.
    sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

bool sync_directory_of(const char *path)
{
    std::string dir = directory_of(path);
    // O_DIRECTORY: whatever else stands there, a FIFO among them, is not
    // opened at all.
    fd_owner fd(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.is_open() && sync_file(fd.get());
}
