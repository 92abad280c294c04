// SHA-256 of a file that is written out of order: pieces copied from the
// base while others arrive from the network. A thread of its own hashes the
// file from its start as far as it is written, and waits there for the next
// piece, so that the check of the whole costs little more than the hashing
// of the last pieces once the last one is in. It reads a piece only once
// the part has accepted it, so no byte it hashed can change after.
#pragma once

#include "common/worker_thread.h"
#include "download/part_writer.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class assembly_sha256 {
public:
    // Hashes the part, made of pieces of these lengths in order.
    assembly_sha256(const part_writer &part, std::vector<uint64_t> lengths);
    ~assembly_sha256();  // stops hashing, if it has not ended
    assembly_sha256(const assembly_sha256 &) = delete;
    assembly_sha256 &operator=(const assembly_sha256 &) = delete;

    // Piece `piece` is in the part and accepted: its bytes may be read.
    // From any thread.
    void written(size_t piece);

    enum class state { hashing, done, failed };
    // Waits at most `wait` for the whole file to be hashed. Done: *hex holds
    // the digest in lower-case hex. Failed: the file could not be read, or a
    // piece told written was not accepted.
    state wait_for(std::chrono::milliseconds wait, std::string *hex);

private:
    void run();

    const part_writer &part_;
    std::vector<uint64_t> lengths_;
    std::vector<char> written_;  // this and the rest guarded by worker_.mutex()
    state state_ = state::hashing;
    std::string hex_;
    worker_thread worker_;
};
