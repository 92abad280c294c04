#include "publish/fine_publish.h"

#include "common/fd_io.h"
#include "format/fine_index.h"
#include "publish/command_line.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

long long fine_index_size(const std::vector<uint16_t> &counts)
{
    return static_cast<long long>(fine_index_length(counts, default_fine_layout));
}

bool stage_fine_index(const std::string &package_path, const chunk_index &top,
                      const std::vector<uint16_t> &counts, const std::string &index_sha256,
                      staged_file *out)
{
    // O_NONBLOCK: a FIFO put at the name since it was hashed must not hold
    // the tool up; it then fails as a package that changed.
    fd_owner package(open(package_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!package.is_open()) {
        say_error("cannot read %s: %s.\n", package_path.c_str(), strerror(errno));
        return false;
    }
    const long long expected = fine_index_size(counts);
    long long written = 0;
    // Streamed: a large package's fine index is never held whole.
    return stage_stream(package_path + fine_suffix, [&](int fd) -> const char * {
        errno = 0;
        const bool made = write_fine_index(package.get(), top, counts, index_sha256, default_fine_layout,
                                           [&](std::string_view piece) {
                                               written += static_cast<long long>(piece.size());
                                               return write_all(fd, piece.data(), piece.size());
                                           });
        if (made && written == expected)
            return nullptr;
        return errno ? strerror(errno) : "the package changed since it was indexed";
    }, 0644, out);
}
