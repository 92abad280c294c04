/*
 * Runs the copy steps in order on one thread until one fails or a stop is seen, leaving the
 * outcome in state_.
 */
#include "delta/chunk_copier.h"

#include <utility>

chunk_copier::chunk_copier(int base, part_writer &part, const chunk_index &index,
                           std::vector<copy_step> steps, assembly_sha256 &hash)
{
    thread_ = std::thread([=, this, &part, &index, &hash, steps = std::move(steps)] {
        for (const copy_step &step : steps) {
            const chunk &c = index.chunks[step.chunk];
            if (stop_ || part.copy(base, step.base_offset, c.offset, c.length) != part_writer::written::done ||
                !part.accept(c.offset, c.length)) {
                state_ = state::failed;
                return;
            }
            // Told only after accept, since hashing reads these bytes back from the part.
            hash.written(step.chunk);
        }
        state_ = state::done;
    });
}

chunk_copier::~chunk_copier()
{
    // Looked at before each step, so join waits for one chunk at most.
    stop_ = true;
    thread_.join();
}
