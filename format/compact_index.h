// The compact index of a published package: the chunk index and the fine
// index's table in one small binary file, and the fine sections beside it
// in a file of their own with shorter entries. Every upgrade fetches the
// compact index whole, so its bytes are most of what a small change costs.
//
//     header, text lines:
//         upgrade compact index v1
//         chunker gear-v1 16384 65536 262144    (chunker_name, min, avg, max)
//         size 270336000                        (the package's length)
//         chunks 3599 hash 10 rice 15           (count, hash bytes, length code)
//         fine gear-v1 64 512 2048 hash 28 rate 1845 rice 2
//                                               (hash bits, or "fine none")
//         (an empty line)
//     then a bit stream, least significant bit first: for each chunk its
//         length less the chunker's minimum, Rice-coded with the parameter
//         of "rice"; with a fine level, then its count of fine chunks as
//         the difference from length * rate / 2^20, zigzag and Rice-coded;
//         padded with zero bits to a byte;
//     then for each chunk, in order, the first `hash` bytes of its SHA-256.
//
// The compact sections file holds, for each chunk in order, its section:
// one entry of 39 bits per fine chunk (the length less one in 11 bits, then
// the first 28 bits of its SHA-256), padded with zero bits to a byte.
//
// A chunk's short hash is what a chunk fetched from a mirror is checked
// against before it is accepted; the index itself is vouched for by its
// SHA-256 in the signed document, so a mirror can only try to find other
// bytes for a given hash (a second preimage), about 2^80 / chunks tries at
// 10 bytes. The whole package's SHA-256 over what is assembled decides in
// the end, as with the text index.
#pragma once

#include "format/chunk_index.h"
#include "format/fine_index.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Bytes of each chunk's hash the publisher writes, and the fewest and most
// a reader takes.
constexpr size_t compact_hash_bytes = 10;
constexpr size_t shortest_compact_hash = 8;
constexpr size_t longest_compact_hash = 32;

// The fine layout of the compact sections: the fine index's chunking with
// 28 bits of hash (4 bytes, the last one's high half zero). A false match
// costs a chunk fetched whole: with the length, some 38 bits must agree by
// chance. 24 bits lost more to false matches than they saved on the
// releases of bench/run --differential where most of the package changes.
extern const fine_layout compact_fine_layout;

struct compact_index {
    chunk_index index;                  // its chunks' sha256 are the short hashes, in hex
    std::vector<uint16_t> fine_counts;  // per chunk; empty without a fine level
};

// The compact index's bytes: the chunks of `index` (their sha256 in full
// hex), their fine counts (empty for none), with hash_bytes of each hash.
// "" for an index the reader would refuse (chunks that do not tile it, a
// length outside the sizes) or hash_bytes out of bounds.
std::string format_compact_index(const chunk_index &index, const std::vector<uint16_t> &fine_counts,
                                 size_t hash_bytes = compact_hash_bytes);

// Reads a compact index. Nothing, with the fault in *why, when it is not
// exactly the format above: another chunker (unknown_chunker), sizes out
// of order or bounds, a count, code or length that does not fit, chunks
// that do not tile the size, bits or bytes left over.
std::optional<compact_index> read_compact_index(std::string_view bytes, const char **why);

// Whether a chunk's SHA-256 (64 hex digits) is the one `want` names: its
// first digits, as many as `want` holds (all 64 in a text index).
bool chunk_hash_matches(std::string_view sha256_hex, std::string_view want);

// Where each chunk's section begins in the compact sections file, and
// after them the file's length.
std::vector<uint64_t> compact_section_offsets(const std::vector<uint16_t> &counts);

// The section of the chunk whose bytes these are.
std::string format_compact_section(std::string_view bytes);

// Reads the section of the chunk at top_offset of top_length bytes.
// Nothing when its entries do not tile the chunk, or bits are left over.
std::optional<std::vector<fine_chunk>> read_compact_section(std::string_view section, uint64_t top_offset,
                                                            uint64_t top_length);

// Streams the compact sections of the package open at fd, which `top`
// describes and `counts` counts, to `out`. False when the package cannot be
// read or does not match, or `out` says stop.
bool write_compact_sections(int fd, const chunk_index &top, const std::vector<uint16_t> &counts,
                            const std::function<bool(std::string_view)> &out);
