// The chunk index of a published package: its content-defined chunks, each
// with its SHA-256, as a small text file beside the package. The version
// document names the index with its size and SHA-256, so a signed document
// vouches for every chunk as it vouches for the whole package.
//
//     upgrade chunk index v1
//     chunking 16384 65536 262144
//     size 1048576
//     0 70213 3f0a...          (offset, length, sha256; one line per chunk)
//     ...
#pragma once

#include "delta/chunker.h"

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

// Reads an index's text. Nothing, with the fault named in *why, when it is
// not exactly the format above: chunking sizes out of order or out of
// bounds, chunks that do not tile the size, a length outside the sizes, a
// digest that is not 64 lower-case hex digits, or a line too many.
std::optional<chunk_index> read_chunk_index(std::string_view text, const char **why);
