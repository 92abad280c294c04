#include "download/part_file.h"

#include <unistd.h>
#include <utility>

part_file::part_file(fd_owner fd, const struct stat &st)
    : fd_(std::move(fd)), device_(fd_.is_open() ? st.st_dev : 0), inode_(fd_.is_open() ? st.st_ino : 0)
{
}

bool part_file::is(const struct stat &st) const
{
    return device_ == st.st_dev && inode_ == st.st_ino && inode_ != 0;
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
