// The one way into a part that is assembled out of order. A region is
// accepted when it is counted into a check (a chunk's, or the whole
// file's hash), and from then on no write reaches it: bytes accepted once
// are never written again, so what a check read is what the file holds.
// The whole file's hash reads only accepted regions (see assembly_sha256),
// which makes the digest compared with the promised one the digest of the
// file that takes the package's name.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

class part_writer {
public:
    // For the part open at fd, `size` bytes long; nothing is accepted yet.
    part_writer(int fd, uint64_t size) : fd_(fd), size_(size) {}
    part_writer(const part_writer &) = delete;
    part_writer &operator=(const part_writer &) = delete;

    int fd() const { return fd_; }  // to read from; every write goes through here
    uint64_t size() const { return size_; }

    enum class written { done, refused, failed };
    // Writes data at `at`. Refused, with nothing written, when a byte of it
    // is accepted or lies past the part's end; failed on an I/O error.
    written write(const char *data, size_t size, uint64_t at);
    // Copies `length` bytes of the file open at from_fd, at from_at, to `at`,
    // by the same rule.
    written copy(int from_fd, uint64_t from_at, uint64_t at, uint64_t length);

    // Accepts [at, at + length) before it is checked or hashed, once the
    // writes into it under way have ended. False, with nothing accepted,
    // when a byte of it already is or lies past the end.
    bool accept(uint64_t at, uint64_t length);
    // Gives back a region accepted for a check it failed: it may be written
    // again, to be fetched whole.
    void reject(uint64_t at, uint64_t length);
    // Whether every byte of [at, at + length) is accepted.
    bool accepted(uint64_t at, uint64_t length) const;

private:
    using region = std::pair<uint64_t, uint64_t>;  // start, end
    bool free_locked(uint64_t at, uint64_t length) const;
    bool writing_into(uint64_t at, uint64_t length) const;
    // Marks [at, at + length) as being written while the lock is not held.
    bool begin_write(uint64_t at, uint64_t length);
    void end_write(uint64_t at, uint64_t length);

    int fd_;
    uint64_t size_;
    mutable std::mutex mutex_;
    std::condition_variable written_;
    std::map<uint64_t, uint64_t> accepted_;  // start -> end, apart and not touching
    std::vector<region> writing_;            // the writes under way: a few threads' at most
};
