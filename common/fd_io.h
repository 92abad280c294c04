// File descriptors: owning one, and reading or writing all of a buffer
// through calls that may do only part of it or be interrupted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Owns a descriptor: closes it when it goes, unless it was released first.
class fd_owner {
public:
    fd_owner() = default;
    // Takes over fd; -1 owns nothing.
    explicit fd_owner(int fd) : fd_(fd) {}
    ~fd_owner() { reset(); }
    fd_owner(fd_owner &&other) noexcept : fd_(other.release()) {}
    fd_owner &operator=(fd_owner &&other) noexcept;
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;

    // The descriptor, still owned; -1 when none.
    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

    // Gives the descriptor up to the caller, who must close it; -1 when none.
    int release();

    // Closes what it owns and takes over fd (-1: nothing).
    void reset(int fd = -1);

    // Closes the descriptor now. False when nothing was open, or the
    // system reports that written bytes may not have reached the disk.
    bool close();

private:
    int fd_ = -1;
};

// Reads into data until `size` bytes have come or the file ends: at offset
// `at`, or from the descriptor's position when at is -1. Returns the bytes
// read (fewer than size only at the file's end), or -1 on an error.
ssize_t read_up_to(int fd, char *data, size_t size, off_t at = -1);

// Reads all of data at offset `at`; false on an error or the file's end.
bool pread_all(int fd, char *data, size_t size, uint64_t at);

// Writes all of data at the descriptor's position, or at `at`; false on
// an error.
bool write_all(int fd, const char *data, size_t size);
bool pwrite_all(int fd, const char *data, size_t size, uint64_t at);

// Copies size bytes of one file at from_at into another at to_at; false on
// an error or the source's end.
bool copy_range(int from, uint64_t from_at, int to, uint64_t to_at, uint64_t size);
