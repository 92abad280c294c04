// SHA-256 of a package as it arrives, computed on a thread of its own so
// that hashing overlaps receiving instead of adding to it.
#pragma once

#include "common/worker_thread.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class background_sha256 {
public:
    background_sha256();
    ~background_sha256();
    background_sha256(const background_sha256 &) = delete;
    background_sha256 &operator=(const background_sha256 &) = delete;

    // Queues a copy of the bytes; waits only while every buffer is still
    // being hashed. False when hashing has failed.
    bool add(const char *data, size_t size);

    // Waits for the queued bytes and returns the digest in lower-case hex,
    // or "" when hashing failed. Nothing may be added afterwards.
    std::string finish();

    // Forgets everything hashed so far, to hash a new stream from its start.
    bool restart();

private:
    struct buffer {
        std::vector<char> bytes;
        size_t size = 0;
    };
    void run();
    void queue_filling();
    void wait_until_idle(std::unique_lock<std::mutex> &lock);
    static constexpr size_t none = static_cast<size_t>(-1);

    std::vector<buffer> buffers_;
    std::vector<size_t> free_, queued_;  // buffer indices, guarded by worker_.mutex()
    size_t filling_ = none;              // the buffer add() is filling
    bool busy_ = false;                  // the thread holds a buffer
    bool failed_ = false;
    // EVP_MD_CTX, touched by the thread only while busy; owned here so that a
    // constructor that throws (no thread, no memory) still frees it.
    std::unique_ptr<void, void (*)(void *)> ctx_;
    worker_thread worker_;
};
