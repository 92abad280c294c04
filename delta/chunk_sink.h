// The fetched ranges' bytes on their way into the part: each chunk is
// gathered whole and checked against the index before it is written, so
// that the part never holds a byte that the index does not vouch for, and
// accepted as it is written, so that nothing comes over it later.
#pragma once

#include "delta/assembly_hash.h"
#include "delta/chunk_plan.h"
#include "format/chunk_index.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// A range's chunk being gathered.
struct chunk_collector {
    size_t chunk = 0;
    std::string bytes;
};

struct chunk_sink {
    const chunk_index &index;
    const chunk_plan &plan;
    part_writer &part;                             // written at the chunks' offsets
    assembly_sha256 &hash;                         // told of each chunk written
    std::map<size_t, chunk_collector> collecting;  // by range, while it comes
    std::string why;                               // of the first refusal
};

// Takes `size` bytes of range `range`, `at` bytes into it (a range that
// starts again at 0 is gathered afresh). False, with the reason in
// sink.why, when the pieces come out of order or a chunk fails its SHA-256
// check or cannot be written. A chunk that comes again after it was
// written (a range asked for again) is checked and then dropped.
bool take_piece(chunk_sink &sink, size_t range, uint64_t at, const char *data, size_t size);
