/*
 * Splits each range's pieces at the index's chunk bounds, with one collector per range, so ranges
 * may interleave while the pieces of any one range must follow on from each other.
 */
#include "delta/chunk_sink.h"

#include "common/fd_io.h"
#include "common/sha256.h"

#include <algorithm>

namespace {

// The chunk is whole: checked, then written.
bool write_chunk(chunk_sink &sink, chunk_collector &c, const chunk &want)
{
    if (sha256_hex(c.bytes) != want.sha256) {
        sink.why = "the chunk at byte " + std::to_string(want.offset) + " fails its sha256 check";
        return false;
    }
    if (!pwrite_all(sink.part, c.bytes.data(), c.bytes.size(), want.offset)) {
        sink.why = "the chunk at byte " + std::to_string(want.offset) + " cannot be written";
        return false;
    }
    // Told only once the write has succeeded, and before c.chunk moves on.
    sink.hash.written(c.chunk);
    c.bytes.clear();
    ++c.chunk;
    return true;
}

}  // namespace

bool take_piece(chunk_sink &sink, size_t range, uint64_t at, const char *data, size_t size)
{
    chunk_collector &c = sink.collecting[range];
    if (at == 0) {
        c.chunk = sink.plan.first_chunk[range];
        c.bytes.clear();
    }
    while (size > 0) {
        const chunk &want = sink.index.chunks[c.chunk];
        // The bytes gathered must end where this piece starts: with the range at 1000, the chunk
        // at 1300 and 50 bytes held, only at = 350 passes.
        if (want.offset - sink.plan.ranges[range].offset + c.bytes.size() != at) {
            sink.why = "the pieces of a range came out of order";
            return false;
        }
        // Stops at the chunk's end; what is left of the piece goes round again for the next chunk.
        size_t take = std::min<uint64_t>(size, want.length - c.bytes.size());
        c.bytes.append(data, take);
        data += take, size -= take, at += take;
        if (c.bytes.size() == want.length && !write_chunk(sink, c, want))
            return false;
    }
    if (at == sink.plan.ranges[range].length)
        sink.collecting.erase(range);  // a range's buffer lives only while it comes
    return true;
}
