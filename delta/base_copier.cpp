/*
 * Copies the planned chunks from base to part on one thread, in step order, reporting each to the
 * hash only after its bytes are in place.
 */
#include "delta/base_copier.h"

#include "common/fd_io.h"
#include "files/durable.h"

#include <utility>

base_copier::base_copier(int base, int part, const chunk_index &index, std::vector<copy_step> steps,
                         assembly_sha256 &hash)
{
    thread_ = std::thread([=, this, &index, &hash, steps = std::move(steps)] {
        for (const copy_step &step : steps) {
            const chunk &c = index.chunks[step.chunk];
            // stop_ is looked at between chunks, so the destructor waits for a copy under way.
            if (stop_ || !copy_range(base, step.base_offset, part, c.offset, c.length)) {
                state_ = state::failed;
                return;
            }
            hash.written(step.chunk);
        }
        // The part is synced once whole: its disk may start on these now.
        start_writing_out(part);
        state_ = state::done;
    });
}

base_copier::~base_copier()
{
    stop_ = true;
    thread_.join();
}
