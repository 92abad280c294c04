#include "delta/chunk_sink.h"

#include "common/sha256.h"
#include "format/compact_index.h"

#include <algorithm>

namespace {

bool refuse(chunk_sink &sink, const chunk &want, const char *why)
{
    sink.why = "the chunk at byte " + std::to_string(want.offset) + " " + why;
    return false;
}

// The chunk is whole: checked, written, then accepted, after which the
// whole file's hash reads it back from the part and nothing can change it.
bool write_chunk(chunk_sink &sink, chunk_collector &c, const chunk &want)
{
    if (!chunk_hash_matches(sha256_hex(c.bytes), want.sha256))
        return refuse(sink, want, "fails its sha256 check");
    // Already written from an earlier answer: the part keeps those bytes.
    if (!sink.part.accepted(want.offset, want.length)) {
        switch (sink.part.write(c.bytes.data(), c.bytes.size(), want.offset)) {
        case part_writer::written::done:
            break;
        case part_writer::written::refused:
            return refuse(sink, want, "would be written over bytes already checked");
        case part_writer::written::failed:
            return refuse(sink, want, "cannot be written");
        }
        if (!sink.part.accept(want.offset, want.length))
            return refuse(sink, want, "would be written over bytes already checked");
        sink.hash.written(c.chunk);
    }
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
