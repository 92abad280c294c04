// The fine index of a published package: a second level of content-defined
// chunks inside each chunk of its chunk index, so that an edit of a few
// bytes costs a kilobyte or two instead of a whole chunk. An upgrade fetches
// only the sections of the chunks it lacks, by range, so the file that every
// upgrade fetches whole stays the small chunk index.
//
//     header, fine_header_size bytes: text lines, then NUL bytes
//         upgrade fine index v1
//         chunker gear-v1 512 1024 4096      (chunker_name, min, avg, max)
//         hash 8                             (bytes of SHA-256 per entry)
//         index 3f0a...                      (the chunk index's SHA-256)
//     then for each chunk of the chunk index, in order, its section:
//         fine_slots(length) entries of 2 + hash bytes: the fine chunk's
//         length (little-endian), the first bytes of its SHA-256; unused
//         slots are all zero.
//
// A section's place follows from the chunk index alone (fine_section_offsets),
// so the updater asks for the sections it needs in the same request as the
// header. Nothing here is trusted for the result: each chunk assembled from
// fine chunks is checked against its SHA-256 in the chunk index, and the
// whole package against the document's. A lying fine index costs at most a
// chunk fetched again.
#pragma once

#include "delta/chunk_index.h"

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
    size_t hash_bytes;    // of each entry's SHA-256, 8 to 32
};

// The one layout this updater reads and the publisher writes: 512/1024/4096
// byte fine chunks with 8 bytes of hash (see the README's measurements).
extern const fine_layout default_fine_layout;

// Length of the header; sections start here.
constexpr size_t fine_header_size = 256;

// Bytes of one entry.
size_t fine_entry_size(const fine_layout &layout);

// Entries reserved for a chunk of `length` bytes: no fine chunk but the last
// is shorter than the minimum.
uint64_t fine_slots(uint64_t length, const fine_layout &layout);

// Where each chunk's section begins in the fine index of the package that
// `top` describes, and after them the fine index's whole length.
std::vector<uint64_t> fine_section_offsets(const chunk_index &top, const fine_layout &layout);

// The header, naming the chunk index by its SHA-256.
std::string format_fine_header(const fine_layout &layout, std::string_view index_sha256);

// Whether header (fine_header_size bytes) is the header of a fine index laid
// out as `layout` for the chunk index of that SHA-256. False, with the fault
// in *why, when it is anything else.
bool read_fine_header(std::string_view header, const fine_layout &layout,
                      std::string_view index_sha256, const char **why);

// The first layout.hash_bytes bytes of the SHA-256 of bytes, raw; "" when
// the library fails.
std::string fine_hash(std::string_view bytes, const fine_layout &layout);

// Cuts the bytes of one chunk into fine chunks, reporting each one's offset
// into bytes and its length.
void cut_fine_chunks(std::string_view bytes, const fine_layout &layout,
                     const std::function<void(size_t at, size_t length)> &each);

// The section of the chunk whose bytes these are: exactly
// fine_slots(bytes.size()) entries. "" when hashing fails.
std::string format_fine_section(std::string_view bytes, const fine_layout &layout);

// A fine chunk named by a section.
struct fine_chunk {
    uint64_t offset;   // in the package
    uint32_t length;
    std::string hash;  // layout.hash_bytes raw bytes
};

// Reads the section of the chunk at top_offset of top_length bytes. Nothing
// when it is not exactly fine_slots(top_length) entries whose used ones come
// first, each at most the layout's largest, and add up to top_length.
std::optional<std::vector<fine_chunk>> read_fine_section(std::string_view section, uint64_t top_offset,
                                                         uint64_t top_length, const fine_layout &layout);

// Streams the fine index of the package open at fd, which `top` (whose text
// has SHA-256 index_sha256) describes, to `out` piece by piece. False when
// the package cannot be read, does not match `top`, or `out` says stop.
bool write_fine_index(int fd, const chunk_index &top, std::string_view index_sha256,
                      const fine_layout &layout, const std::function<bool(std::string_view)> &out);
