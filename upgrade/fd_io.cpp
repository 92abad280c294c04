/*
 * Carries a whole buffer through write, pread or pwrite, which may each move only part of it. The
 * transfers share one loop, which hands its callback the count already moved, so that pointer,
 * remaining length and any file offset advance together.
 */
#include "fd_io.h"

#include <cerrno>
#include <unistd.h>

fd_owner::~fd_owner()
{
    if (fd >= 0)
        close(fd);
}

namespace {

// Calls io until it has moved all `size` bytes; each call may move fewer.
template <typename Io>
bool move_all(size_t size, Io io)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = io(done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero fails too: from pread it means the file ended early, with errno not set.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool write_all(int fd, const char *data, size_t size)
{
    return move_all(size, [&](size_t done) { return write(fd, data + done, size - done); });
}

bool pread_all(int fd, char *data, size_t size, uint64_t at)
{
    return move_all(size, [&](size_t done) {
        return pread(fd, data + done, size - done, static_cast<off_t>(at + done));
    });
}

bool pwrite_all(int fd, const char *data, size_t size, uint64_t at)
{
    return move_all(size, [&](size_t done) {
        return pwrite(fd, data + done, size - done, static_cast<off_t>(at + done));
    });
}
