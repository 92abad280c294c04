/*
 * Writes the fine index of a package and reads its header and sections back, both sides working
 * from one layout. The writer goes through the package chunk by chunk, cuts and hashes the bytes,
 * and emits one section of fixed size for each; the reader turns a section into fine chunks with
 * offsets in the package, or refuses it. A section's size depends only on its chunk's length and
 * the layout, so places can be computed before any section is seen. No state is kept between
 * calls.
 */
#include "delta/fine_index.h"

#include "common/fd_io.h"
#include "common/sha256.h"
#include "common/text.h"

#include <openssl/evp.h>

#include <cstring>

// The header text spells out all four numbers, so a change to any of them makes read_fine_header
// refuse indexes written before it.
const fine_layout default_fine_layout = {{512, 1024, 4096}, 8};

namespace {

constexpr std::string_view magic = "upgrade fine index v1";

// Entries are read back with their length in two bytes.
constexpr size_t largest_fine_chunk = 0xffff;

// Writer and reader both build the text here and the reader compares it whole, so a change of even
// one space makes existing indexes unreadable.
std::string header_text(const fine_layout &layout, std::string_view index_sha256)
{
    const chunk_params &p = layout.params;
    return std::string(magic) + "\nchunker " + std::string(chunker_name) + " " +
           std::to_string(p.min_size) + " " + std::to_string(p.avg_size) + " " +
           std::to_string(p.max_size) + "\nhash " + std::to_string(layout.hash_bytes) + "\nindex " +
           std::string(index_sha256) + "\n";
}

bool all_zero(std::string_view bytes)
{
    return bytes.find_first_not_of('\0') == std::string_view::npos;
}

}  // namespace

size_t fine_entry_size(const fine_layout &layout)
{
    return 2 + layout.hash_bytes;
}

// Rounds up, so a short last piece still gets a slot: 1300 bytes with a minimum of 512 give (1300
// + 511) / 512 = 3.
uint64_t fine_slots(uint64_t length, const fine_layout &layout)
{
    return (length + layout.params.min_size - 1) / layout.params.min_size;
}

// Section i runs from offsets[i] to offsets[i + 1]. With entries of 10 bytes, chunks of 1300 and
// 512 bytes take 3 slots and 1, which gives 256, 286 and 296.
std::vector<uint64_t> fine_section_offsets(const chunk_index &top, const fine_layout &layout)
{
    std::vector<uint64_t> offsets;
    offsets.reserve(top.chunks.size() + 1);
    uint64_t at = fine_header_size;
    for (const chunk &c : top.chunks) {
        offsets.push_back(at);
        at += fine_slots(c.length, layout) * fine_entry_size(layout);
    }
    offsets.push_back(at);
    return offsets;
}

std::string format_fine_header(const fine_layout &layout, std::string_view index_sha256)
{
    std::string header = header_text(layout, index_sha256);
    header.resize(fine_header_size, '\0');
    return header;
}

bool read_fine_header(std::string_view header, const fine_layout &layout,
                      std::string_view index_sha256, const char **why)
{
    // Only the one layout is read: the sections' places were worked out
    // from it before the header came.
    const std::string want = header_text(layout, index_sha256);
    if (header.size() != fine_header_size || !header.starts_with(magic)) {
        *why = "not a fine index";
        return false;
    }
    // Once starts_with holds, the header is at least as long as the text, so substr cannot throw.
    if (!header.starts_with(want) || !all_zero(header.substr(want.size()))) {
        *why = "a fine index of another layout or another chunk index";
        return false;
    }
    return true;
}

std::string fine_hash(std::string_view bytes, const fine_layout &layout)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
        length < layout.hash_bytes)
        return "";
    return std::string(reinterpret_cast<char *>(digest), layout.hash_bytes);
}

void cut_fine_chunks(std::string_view bytes, const fine_layout &layout,
                     const std::function<void(size_t at, size_t length)> &each)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t at = 0;
    while (at < bytes.size()) {
        // Passing only the bytes left makes the last piece end with the chunk. The loop ends only
        // because each length is at least 1.
        size_t length = next_chunk_length(data + at, bytes.size() - at, layout.params);
        each(at, length);
        at += length;
    }
}

std::string format_fine_section(std::string_view bytes, const fine_layout &layout)
{
    // Filled with NUL first, so that slots left over read back as length 0, which ends the list.
    std::string section(fine_slots(bytes.size(), layout) * fine_entry_size(layout), '\0');
    size_t slot = 0;
    bool hashed = true;
    cut_fine_chunks(bytes, layout, [&](size_t at, size_t length) {
        std::string hash = fine_hash(bytes.substr(at, length), layout);
        // The callback cannot stop the cutting, so a failure is remembered and the whole section
        // dropped at the end.
        hashed = hashed && !hash.empty();
        char *entry = section.data() + slot++ * fine_entry_size(layout);
        entry[0] = static_cast<char>(length & 0xff);
        entry[1] = static_cast<char>(length >> 8);
        memcpy(entry + 2, hash.data(), hash.size());
    });
    return hashed ? section : "";
}

std::optional<std::vector<fine_chunk>> read_fine_section(std::string_view section, uint64_t top_offset,
                                                         uint64_t top_length, const fine_layout &layout)
{
    const size_t entry = fine_entry_size(layout);
    if (section.size() != fine_slots(top_length, layout) * entry)
        return std::nullopt;
    std::vector<fine_chunk> chunks;
    // Bytes of the chunk accounted for so far, and so where the next piece starts. For a chunk of
    // 1300 bytes, entries of 800, 500 and 0 move it to 800, then 1300, and the third slot ends the
    // loop.
    uint64_t covered = 0;
    for (size_t at = 0; at < section.size(); at += entry) {
        std::string_view e = section.substr(at, entry);
        const uint32_t length = static_cast<unsigned char>(e[0]) | static_cast<unsigned char>(e[1]) << 8;
        if (length == 0) {
            // The rest must be unused: nothing may follow a gap.
            if (!all_zero(section.substr(at)))
                return std::nullopt;
            break;
        }
        if (length > layout.params.max_size || covered + length > top_length)
            return std::nullopt;
        chunks.push_back({top_offset + covered, length, std::string(e.substr(2))});
        covered += length;
    }
    // Pieces that stop short would leave a hole in the assembled chunk.
    if (covered != top_length)
        return std::nullopt;
    return chunks;
}

bool write_fine_index(int fd, const chunk_index &top, std::string_view index_sha256,
                      const fine_layout &layout, const std::function<bool(std::string_view)> &out)
{
    // The header goes out before any chunk is read, so a false from further down can follow output
    // already delivered, which the caller has to discard.
    if (layout.params.max_size > largest_fine_chunk || !out(format_fine_header(layout, index_sha256)))
        return false;
    std::string bytes;
    for (const chunk &c : top.chunks) {
        bytes.resize(c.length);
        // A package changed since it was indexed would get false sections.
        if (!pread_all(fd, bytes.data(), bytes.size(), c.offset) || sha256_hex(bytes) != c.sha256)
            return false;
        std::string section = format_fine_section(bytes, layout);
        if (section.empty() || !out(section))
            return false;
    }
    return true;
}
