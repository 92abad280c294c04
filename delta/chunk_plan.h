// Which chunks of a new package the base already holds and which must be
// fetched, worked out from the two chunk indexes alone, before any byte
// moves.
#pragma once

#include "delta/range_fetch.h"
#include "format/chunk_index.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Long runs of missing chunks are cut into ranges of about this size, so
// that several connections share them.
constexpr uint64_t longest_range = 4 << 20;

// Where each chunk of the package comes from.
enum class chunk_source : char {
    fetch,  // the server
    base,   // the base, at a copy_step's offset
    part,   // the part an earlier try left, where it already lies
};

// A chunk of the package that the base holds: copied from base_offset.
struct copy_step {
    size_t chunk;
    uint64_t base_offset;
};

struct chunk_plan {
    std::vector<chunk_source> from;   // one per chunk of the package
    std::vector<copy_step> copies;    // the chunks from the base, in order
    std::vector<byte_range> ranges;   // what is fetched, in order
    std::vector<size_t> first_chunk;  // the first chunk of each range
};

// The plan for assembling the package that `index` describes from the base
// that `base` describes: a chunk that the base holds (same SHA-256, same
// length) is copied from where it first lies in the base; the others are
// fetched in the ranges that plan_ranges makes.
chunk_plan plan_chunks(const chunk_index &index, const chunk_index &base);

// Makes plan->ranges again from plan->from, after chunks were found
// elsewhere: neighbouring chunks to fetch form one range while it stays
// within longest_range (a single longer chunk is a range of its own).
void plan_ranges(const chunk_index &index, chunk_plan *plan);
