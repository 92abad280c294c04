// Checks the chunks assembled from fine pieces while the rest of the fine
// level's pieces still arrive: each one, once all of its bytes are in, is
// read back and checked against the chunk index on a thread of its own,
// and told to the whole file's hash when it passes. So that hash goes on
// through the file during the fetch, instead of waiting at the first
// assembled chunk until the last piece is in.
#pragma once

#include "common/worker_thread.h"
#include "delta/assembly_hash.h"
#include "delta/fine_plan.h"
#include "format/chunk_index.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// Accepts chunk c's bytes in the part, then reads them back and checks them
// against the index: what passes stays accepted, what fails is given back to
// be fetched whole. `bytes` is room to read into.
bool accept_checked_chunk(part_writer &part, const chunk &c, std::string &bytes);

class fine_chunk_checker {
public:
    // For the chunks of `fine`, assembled in the part from
    // its copies (those from the base already made) and its ranges. Chunks
    // with no bytes to fetch, and none to copy from the part, are checked
    // at once.
    fine_chunk_checker(part_writer &part, const chunk_index &index, const fine_plan &fine,
                       assembly_sha256 &hash);
    ~fine_chunk_checker();  // waits for the thread
    fine_chunk_checker(const fine_chunk_checker &) = delete;
    fine_chunk_checker &operator=(const fine_chunk_checker &) = delete;

    // Bytes [at, at + size) of fine.ranges[range] are in the part, each
    // told once (see assemble_fine).
    void arrived(size_t range, uint64_t at, uint64_t size);

    // Stops checking and waits for the thread: the chunks that passed so
    // far, and those never checked (their bytes did not all come, or some
    // are copied from the part).
    struct outcome {
        std::vector<size_t> passed;
        std::vector<size_t> unchecked;
    };
    outcome finish();

private:
    void run();
    void check_queued();
    void ready(size_t k);  // fine.chunks[k] is whole

    part_writer &part_;
    const chunk_index &index_;
    const fine_plan &fine_;
    assembly_sha256 &hash_;
    std::vector<uint64_t> missing_;   // per entry of fine.chunks: bytes still to come
    std::vector<char> copied_later_;  // has a copy from the part, made after the fetch
    std::vector<char> queued_;
    std::deque<size_t> queue_;
    std::vector<size_t> passed_;
    worker_thread worker_;  // its mutex guards the queue and what it counts
};
