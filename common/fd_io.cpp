#include "common/fd_io.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <utility>

fd_owner &fd_owner::operator=(fd_owner &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int fd_owner::release()
{
    return std::exchange(fd_, -1);
}

void fd_owner::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

bool fd_owner::close()
{
    // Some file systems (NFS) report a failed write only here.
    return fd_ >= 0 && ::close(release()) == 0;
}

namespace {

// Calls io until it has moved `size` bytes, each call moving what it can
// from `done` on. Returns the bytes moved, fewer when io reports the end
// (0), or -1 on an error.
template <typename Io>
ssize_t move_all(size_t size, Io io)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = io(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t read_up_to(int fd, char *data, size_t size, off_t at)
{
    return move_all(size, [&](size_t done) {
        return at < 0 ? read(fd, data + done, size - done)
                      : pread(fd, data + done, size - done, at + static_cast<off_t>(done));
    });
}

bool pread_all(int fd, char *data, size_t size, uint64_t at)
{
    return read_up_to(fd, data, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
}

bool write_all(int fd, const char *data, size_t size)
{
    return move_all(size, [&](size_t done) { return write(fd, data + done, size - done); }) ==
           static_cast<ssize_t>(size);
}

bool pwrite_all(int fd, const char *data, size_t size, uint64_t at)
{
    return move_all(size, [&](size_t done) {
               return pwrite(fd, data + done, size - done, static_cast<off_t>(at + done));
           }) == static_cast<ssize_t>(size);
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
