#include "download/part_file.h"

#include "files/fd_io.h"

#include <cerrno>
#include <unistd.h>
#include <utility>

part_file::part_file(int fd, const struct stat &st)
    : fd_(fd), device_(fd >= 0 ? st.st_dev : 0), inode_(fd >= 0 ? st.st_ino : 0)
{
}

part_file::~part_file()
{
    if (fd_ >= 0)
        ::close(fd_);
}

part_file::part_file(part_file &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_), inode_(other.inode_)
{
}

part_file &part_file::operator=(part_file &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

bool part_file::is(const struct stat &st) const
{
    return device_ == st.st_dev && inode_ == st.st_ino && inode_ != 0;
}

bool part_file::close()
{
    if (fd_ < 0)
        return false;
    // Some file systems (NFS) report a failed write only here.
    return ::close(std::exchange(fd_, -1)) == 0;
}

bool append_to_part(part_file &file, const char *data, size_t size)
{
    // The file is open for appending: each write lands at its end.
    return write_all(file.fd(), data, size);
}

bool empty_part(part_file &file)
{
    return file.is_open() && ftruncate(file.fd(), 0) == 0;
}
