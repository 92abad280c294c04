// File descriptors: owning one, and reading or writing all of a buffer
// through calls that may do only part of it.
#pragma once

#include <cstddef>
#include <cstdint>

// Closes the descriptor it holds (if any) when it goes.
struct fd_owner {
    int fd;
    explicit fd_owner(int f) : fd(f) {}
    ~fd_owner();
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
};

// Writes all of data at the descriptor's position; false on an error.
bool write_all(int fd, const char *data, size_t size);

// Reads or writes all of data at offset `at`; false on an error or, for
// reading, the file's end.
bool pread_all(int fd, char *data, size_t size, uint64_t at);
bool pwrite_all(int fd, const char *data, size_t size, uint64_t at);

// Copies size bytes of one file at from_at into another at to_at; false on
// an error or the source's end.
bool copy_range(int from, uint64_t from_at, int to, uint64_t to_at, uint64_t size);
