// The file a package download writes into, owned by its descriptor: no
// early return or exception leaves it open. It also remembers which file it
// is, so that this file and no other put in its place takes the package's
// name.
#pragma once

#include "common/fd_io.h"

#include <sys/stat.h>

#include <cstddef>

class part_file {
public:
    part_file() = default;
    // Takes over fd, open on the file that st describes; an fd that owns
    // nothing leaves the part empty.
    part_file(fd_owner fd, const struct stat &st);

    bool is_open() const { return fd_.is_open(); }
    int fd() const { return fd_.get(); }

    // Whether st describes this file (it may have been closed since).
    bool is(const struct stat &st) const;

    // Closes the descriptor. False when the system reports that written
    // bytes may not have reached the disk, or nothing was open.
    bool close() { return fd_.close(); }

private:
    fd_owner fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Appends all of data; false when it cannot (a full disk, an I/O error).
// A whole download's part is open for appending only, so every byte in it
// stays as it was hashed: the one way back is empty_part, together with a
// hash started afresh. A part assembled out of order is written through a
// part_writer instead.
bool append_to_part(part_file &file, const char *data, size_t size);

// Empties the file, to receive a package from its start. False on failure.
bool empty_part(part_file &file);
