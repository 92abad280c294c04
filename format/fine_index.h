// The fine index of a published package: a second level of content-defined
// chunks inside each chunk of its chunk index, so that an edit of a few
// bytes costs a few hundred bytes instead of a whole chunk. An upgrade
// fetches only the sections of the chunks it lacks, by range, so the file
// that every upgrade fetches whole stays the small chunk index.
//
//     header, fine_header_size bytes: text lines, then NUL bytes
//         upgrade fine index v2
//         chunker gear-v1 64 512 2048        (chunker_name, min, avg, max)
//         hash 4                             (bytes of SHA-256 per entry)
//         index 3f0a...                      (the chunk index's SHA-256)
//     then the table: for each chunk of the chunk index, in order, the
//         number of its fine chunks in two bytes (little-endian);
//     then for each chunk, in order, its section: one entry per fine chunk
//         of 2 + hash bytes, the fine chunk's length (little-endian) and the
//         first bytes of its SHA-256.
//
// The header and the table are fetched beside the chunk index, in the same
// round trip (the table's length is bounded by the chunk index's, which the
// version document names), and say where each section lies; the sections
// needed then come in one request. Sections hold no unused room, since
// every byte of them that an upgrade fetches is paid for. Nothing here is
// trusted for the result: each chunk assembled from fine chunks is checked
// against its SHA-256 in the chunk index, and the whole package against the
// document's. A lying fine index costs at most a chunk fetched again.
#pragma once

#include "format/chunk_index.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How the fine index of a package is laid out.
struct fine_layout {
    chunk_params params;  // inside each chunk; max_size fits two bytes
    size_t hash_bytes;    // of each entry's SHA-256, 4 to 32
    unsigned last_byte_bits = 8;  // of the last of them that count, the low ones; the rest are 0
};

// The one layout this updater reads and the publisher writes: 64/512/2048
// byte fine chunks with 4 bytes of hash (see doc/differential.md's measurements). A
// false match of 4 bytes and a length costs a chunk fetched again: about
// one upgrade in 200,000 meets one when 1 % of the package changed, one
// in thirty at the largest change that the fine level takes.
extern const fine_layout default_fine_layout;

// Length of the header; the table starts here.
constexpr size_t fine_header_size = 256;

// Bytes of one entry.
size_t fine_entry_size(const fine_layout &layout);

// The most fine chunks a chunk of `length` bytes has: all but the last are
// at least the layout's minimum.
uint64_t most_fine_chunks(uint64_t length, const fine_layout &layout);

// The most bytes that the header and the table of the fine index of a
// package whose chunk index is index_size bytes long can take: every line
// of a chunk index that names a chunk is longer than its 64 hex digits.
uint64_t fine_prefix_bound(uint64_t index_size);

// Where the table ends and the sections begin, for the chunk index `top`.
uint64_t fine_sections_start(const chunk_index &top);

// Where each chunk's section begins, and after them the fine index's whole
// length, from the table (exactly two bytes per chunk of `top`). Nothing
// when a count is 0 or more than most_fine_chunks of its chunk.
std::optional<std::vector<uint64_t>> read_fine_table(std::string_view table, const chunk_index &top,
                                                     const fine_layout &layout);

// The number of fine chunks of each chunk of the package open at fd, which
// `top` describes; nothing when it cannot be read.
std::optional<std::vector<uint16_t>> count_fine_chunks(int fd, const chunk_index &top,
                                                       const fine_layout &layout);

// The whole length of a fine index with these counts.
uint64_t fine_index_length(const std::vector<uint16_t> &counts, const fine_layout &layout);

// The header, naming the chunk index by its SHA-256.
std::string format_fine_header(const fine_layout &layout, std::string_view index_sha256);

// Whether header (fine_header_size bytes) is the header of a fine index laid
// out as `layout` for the chunk index of that SHA-256. False, with the fault
// in *why, when it is anything else.
bool read_fine_header(std::string_view header, const fine_layout &layout,
                      std::string_view index_sha256, const char **why);

// The first layout.hash_bytes bytes of the SHA-256 of bytes, raw, the last
// one's bits past layout.last_byte_bits cleared; "" when the library fails.
std::string fine_hash(std::string_view bytes, const fine_layout &layout);

// Cuts the bytes of one chunk into fine chunks, reporting each one's offset
// into bytes and its length.
void cut_fine_chunks(std::string_view bytes, const fine_layout &layout,
                     const std::function<void(size_t at, size_t length)> &each);

// The section of the chunk whose bytes these are: an entry per fine chunk.
// "" when hashing fails.
std::string format_fine_section(std::string_view bytes, const fine_layout &layout);

// A fine chunk named by a section.
struct fine_chunk {
    uint64_t offset;   // in the package
    uint32_t length;
    std::string hash;  // layout.hash_bytes raw bytes
};

// Reads the section of the chunk at top_offset of top_length bytes. Nothing
// when it is not whole entries, each of at least one byte and at most the
// layout's largest, that add up to top_length.
std::optional<std::vector<fine_chunk>> read_fine_section(std::string_view section, uint64_t top_offset,
                                                         uint64_t top_length, const fine_layout &layout);

// Streams the fine index of the package open at fd, which `top` (whose text
// has SHA-256 index_sha256) describes and `counts` counts, to `out` piece by
// piece. False when the package cannot be read, does not match `top` or
// `counts`, or `out` says stop.
bool write_fine_index(int fd, const chunk_index &top, const std::vector<uint16_t> &counts,
                      std::string_view index_sha256, const fine_layout &layout,
                      const std::function<bool(std::string_view)> &out);
