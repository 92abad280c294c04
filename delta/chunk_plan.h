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

// The bytes of the chunks that `plan` fetches.
uint64_t bytes_to_fetch(const chunk_index &index, const chunk_plan &plan);

// What the fine level gets through in a second of the base's changed
// chunks, cut, looked up and planned (about 1.7 GiB/s on 8 cores): what a
// differential download spends beyond what it moves.
constexpr double fine_level_rate = 1 << 30;
// The least share of the fetched chunks that the fine level takes from the
// base where it runs (plain gzip's 146 MiB of changed chunks come down to
// 118): the more it is taken to save, the later the whole package wins.
constexpr double fine_level_saves = 0.2;
// Fetches shorter than this say more of the round trip than of the rate:
// they fit in a server's first flight of packets.
constexpr uint64_t least_rate_bytes = 16 << 10;
// Bytes that came all at once tell a fast line only from a server this
// near (its first bytes came this soon) and when there are this many:
// after a real round trip they may have waited for the reader instead.
constexpr double longest_first_wait = 0.002;
constexpr uint64_t least_at_once_bytes = 4 << 10;
// The most a whole download gets through in a second, receiving and
// writing, whatever the line (about 800 MB/s here on loopback): the rate
// taken for bytes that came faster than could be timed.
constexpr double whole_download_rate = 800e6;

// Whether the whole package of `size` bytes comes sooner over a line of
// `rate` than a differential download whose chunks to fetch are `fetch` of
// them, which its fine level cuts finer and brings down by at least
// fine_level_saves: when the bytes it saves take less time to move than
// cutting costs, that is when the rate exceeds
// fine_level_rate * (size - (1 - fine_level_saves) * fetch) / fetch, the
// rate taken as at most whole_download_rate. False for a rate timed on
// fewer than least_rate_bytes, and for bytes that came at once after more
// than longest_first_wait or fewer than least_at_once_bytes of them.
bool whole_download_sooner(uint64_t size, uint64_t fetch, const line_rate &rate);

// Makes plan->ranges again from plan->from, after chunks were found
// elsewhere: neighbouring chunks to fetch form one range while it stays
// within longest_range (a single longer chunk is a range of its own).
void plan_ranges(const chunk_index &index, chunk_plan *plan);
