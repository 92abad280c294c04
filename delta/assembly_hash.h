// SHA-256 of a file that is written out of order: pieces copied from the
// base while others arrive from the network. A thread of its own hashes the
// file from its start as far as it is written, and waits there for the next
// piece, so that the check of the whole costs little more than the hashing
// of the last pieces once the last one is in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class assembly_sha256 {
public:
    // Hashes the file open at fd, made of pieces of these lengths in order.
    assembly_sha256(int fd, std::vector<uint64_t> lengths);
    ~assembly_sha256();  // stops hashing, if it has not ended
    assembly_sha256(const assembly_sha256 &) = delete;
    assembly_sha256 &operator=(const assembly_sha256 &) = delete;

    // Piece `piece` is in the file: its bytes may be read. From any thread.
    void written(size_t piece);

    enum class state { hashing, done, failed };
    // Waits at most `wait` for the whole file to be hashed. Done: *hex holds
    // the digest in lower-case hex. Failed: the file could not be read.
    state wait_for(std::chrono::milliseconds wait, std::string *hex);

private:
    void run();

    int fd_;
    std::vector<uint64_t> lengths_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char> written_;
    bool stopping_ = false;
    state state_ = state::hashing;
    std::string hex_;
    std::thread thread_;
};
