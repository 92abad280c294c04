// Content-defined chunking: cuts a byte stream where its content says, not
// at fixed offsets, so that an insertion or a deletion moves no boundary
// after it. Two releases of a package then share every chunk that neither
// edit touched, wherever it now lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The name of the chunking below, as a chunk index carries it beside its
// sizes. "gear-v1" stands for everything that places a cut: the gear table
// (256 words of splitmix64 from a fixed seed), the hash (shifted left one
// bit per byte, plus the byte's word; started afresh at min_size bytes into
// each chunk), the normalised masks (the top log2(avg) + 2 bits of the hash
// before avg bytes, the top log2(avg) - 2 after), and the sizes' rules (no
// cut before min_size bytes, a cut after the byte whose hash clears the
// mask, one at max_size at the latest). A change to any of them moves cuts,
// and an updater that cuts its base otherwise than the publisher cut the
// package finds no chunk in common: such a change takes a new name.
constexpr std::string_view chunker_name = "gear-v1";

struct chunk_params {
    size_t min_size;  // no cut before this many bytes
    size_t avg_size;  // the length cuts aim for; a power of two
    size_t max_size;  // a cut here at the latest
};

// The sizes the publisher's index and the updater's base both use.
extern const chunk_params default_chunk_params;

// Length of the chunk that starts at data: the first content-defined cut in
// data[0, size), or size itself when data ends before one (the caller gives
// at least max_size bytes unless the stream ends). 0 only for size 0.
size_t next_chunk_length(const unsigned char *data, size_t size, const chunk_params &params);

struct chunk {
    uint64_t offset;
    uint64_t length;
    std::string sha256;  // lower-case hex
};

// Reads the file descriptor from its current position to its end and
// reports each chunk in order, with its SHA-256; memory stays within two
// max_size buffers. False when reading or hashing fails, or `each` returns
// false (which stops the reading).
bool chunk_stream(int fd, const chunk_params &params, const std::function<bool(const chunk &)> &each);
