// Assembles and checks the chunks made of fine pieces while the fine
// level's ranges still arrive, on a few threads of its own: the pieces the
// base holds are copied alongside the fetch, a piece that repeats a fetched
// one is copied from the part as soon as that one is in, and each chunk,
// once all of its bytes are in, is read back, checked against the chunk
// index and told to the whole file's hash when it passes. So that hash goes
// on through the file during the fetch, instead of waiting at the first
// assembled chunk until the last piece is in.
#pragma once

#include "delta/assembly_hash.h"
#include "delta/fine_plan.h"
#include "format/chunk_index.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Accepts chunk c's bytes in the part, then reads them back and checks them
// against the index: what passes stays accepted, what fails is given back to
// be fetched whole. `bytes` is room to read into.
bool accept_checked_chunk(part_writer &part, const chunk &c, std::string &bytes);

class fine_chunk_checker {
public:
    // For the chunks of `fine`, assembled in the part from its copies
    // (from the base open at base_fd, or from the part) and its ranges, on
    // `threads` threads. Starts on the copies from the base at once. part,
    // index, fine and hash must outlive the checker.
    fine_chunk_checker(int base_fd, part_writer &part, const chunk_index &index, const fine_plan &fine,
                       assembly_sha256 &hash, size_t threads);
    ~fine_chunk_checker();  // drops what is left and waits for the threads
    fine_chunk_checker(const fine_chunk_checker &) = delete;
    fine_chunk_checker &operator=(const fine_chunk_checker &) = delete;

    // Bytes [at, at + size) of fine.ranges[range] are in the part: each
    // range's bytes come in order from its start, each told once (see
    // assemble_fine). From the fetching thread.
    void arrived(size_t range, uint64_t at, uint64_t size);

    // The fetch has ended: makes the copies from the part still to make
    // (their sources came, or never will), checks every chunk whose bytes
    // are all in, and waits for the threads. The chunks that passed, in no
    // order, and whether every copy could be made.
    struct outcome {
        std::vector<size_t> passed;
        bool copied = true;
    };
    outcome finish();

private:
    struct job {
        bool check;    // else a copy
        size_t which;  // an entry of fine.chunks, or of fine.copies
    };
    void run();
    bool work(const job &j, std::string &bytes);
    void done_with(const job &j, bool ok);
    void queue_copy(size_t copy);
    void ready(size_t k);  // fine.chunks[k] may be whole
    void stop_threads();

    int base_fd_;
    part_writer &part_;
    const chunk_index &index_;
    const fine_plan &fine_;
    assembly_sha256 &hash_;
    // All below guarded by mutex_.
    std::vector<uint64_t> missing_;  // per entry of fine.chunks: fetched bytes still to come
    std::vector<uint32_t> pending_;  // per entry: copies into it still to make
    std::vector<char> checking_;     // per entry: its check is queued or done
    // Per copy from the part: ranges its source still waits on; per range,
    // the copies waiting on it by the bytes they need, and how far it came.
    std::vector<uint32_t> sources_left_;
    std::vector<char> copy_queued_;
    std::vector<std::vector<std::pair<uint64_t, size_t>>> waiting_;
    std::vector<size_t> next_waiting_;
    std::deque<job> queue_;
    size_t busy_ = 0;
    bool stopping_ = false;
    bool copied_ = true;
    std::vector<size_t> passed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;
};
