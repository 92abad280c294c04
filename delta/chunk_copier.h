// The chunks that the base holds, copied into the part on a thread of
// their own while the others are fetched.
#pragma once

#include "delta/assembly_hash.h"
#include "delta/chunk_plan.h"
#include "format/chunk_index.h"

#include <atomic>
#include <thread>
#include <vector>

class chunk_copier {
public:
    enum class state { copying, done, failed };

    // Starts copying each step's chunk from the base open at `base` into
    // the part, accepting each one copied and telling `hash` of it. part,
    // index and hash must outlive the copier.
    chunk_copier(int base, part_writer &part, const chunk_index &index,
                 std::vector<copy_step> steps, assembly_sha256 &hash);
    // Stops the copying and waits for it.
    ~chunk_copier();
    chunk_copier(const chunk_copier &) = delete;
    chunk_copier &operator=(const chunk_copier &) = delete;

    // Copying, done with every step, or failed (a copy failed or was
    // refused, or it stopped).
    state now() const { return state_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<state> state_{state::copying};
    std::thread thread_;
};
