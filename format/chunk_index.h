// The chunk index of a published package: its content-defined chunks, each
// with its SHA-256, as a small text file beside the package. The version
// document names the index with its size and SHA-256, so a signed document
// vouches for every chunk, and for the chunker that cut them, as it vouches
// for the whole package.
//
//     upgrade chunk index v1
//     chunker gear-v1 16384 65536 262144   (chunker_name, min, avg, max)
//     size 1048576
//     0 70213 3f0a...          (offset, length, sha256; one line per chunk)
//     ...
//
// Indexes written before the chunker was named have the line
// `chunking 16384 65536 262144` instead. They are read as gear-v1, which is
// the chunker that wrote them: there was no other, and the sizes alone
// still say how it cut. So published indexes and bases saved by earlier
// updaters keep working; should gear-v1 ever change, that line must keep
// meaning gear-v1. An index naming another chunker, or another version of
// this one, is refused as unknown_chunker: its cuts cannot be made here, and
// the package is then downloaded whole. (Updaters from before the name read
// only `chunking` and download whole what a newer publisher indexes.)
#pragma once

#include "format/chunker.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct chunk_index {
    chunk_params params;
    uint64_t size;              // the package's length
    std::vector<chunk> chunks;  // in order, covering [0, size) without gaps
};

// The index of the whole file open at fd (read from its current position),
// chunked with params; nothing when it cannot be read.
std::optional<chunk_index> index_file(int fd, const chunk_params &params);

// The index as its text file.
std::string format_chunk_index(const chunk_index &index);

// The fault read_chunk_index names for an index cut by a chunker other than
// chunker_name.
extern const char *const unknown_chunker;

// Reads an index's text. Nothing, with the fault named in *why, when it is
// not exactly the format above: another chunker (unknown_chunker), chunking
// sizes out of order or out of bounds, chunks that do not tile the size, a
// length outside the sizes, a digest that is not 64 lower-case hex digits,
// or a line too many.
std::optional<chunk_index> read_chunk_index(std::string_view text, const char **why);
