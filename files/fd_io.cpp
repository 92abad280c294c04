#include "files/fd_io.h"

#include <algorithm>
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

bool copy_range(int from, uint64_t from_at, int to, uint64_t to_at, uint64_t size)
{
    // In the kernel where it can (no trip through our memory; a shared
    // extent on file systems that can share), else through a buffer.
    while (size > 0) {
        loff_t in = static_cast<loff_t>(from_at), out = static_cast<loff_t>(to_at);
        ssize_t n = copy_file_range(from, &in, to, &out, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        from_at += static_cast<uint64_t>(n), to_at += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    char buffer[1 << 16];
    while (size > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, sizeof buffer));
        if (!pread_all(from, buffer, n, from_at) || !pwrite_all(to, buffer, n, to_at))
            return false;
        from_at += n, to_at += n, size -= n;
    }
    return true;
}
