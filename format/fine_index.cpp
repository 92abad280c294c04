/*
 * Turns a package and its chunk index into a fine index, and checks and decodes one piece by
 * piece. To write, count_fine_chunks cuts every chunk once for its count, and write_fine_index
 * takes those counts, reads the package again and streams header, table and sections. To read,
 * read_fine_header checks that layout and chunk index match, read_fine_table turns counts into
 * section offsets, and read_fine_section decodes a single section. Writer and reader must use the
 * same fine_layout, because offsets are not stored but summed from the counts and the entry size.
 */
#include "format/fine_index.h"

#include "common/fd_io.h"
#include "common/sha256.h"
#include "common/text.h"

#include <openssl/evp.h>

#include <cstring>

const fine_layout default_fine_layout = {{64, 512, 2048}, 4};

namespace {

constexpr std::string_view magic = "upgrade fine index v2";

// Bytes of the table per chunk.
constexpr size_t count_size = 2;

// Every line of a chunk index that names a chunk holds 64 hex digits and
// more.
constexpr uint64_t shortest_index_line = 64;

// Entries are read back with their length in two bytes.
constexpr size_t largest_fine_chunk = 0xffff;

// Both format_fine_header and read_fine_header build on this text, so changing a byte of it makes
// headers already written unreadable.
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

uint64_t most_fine_chunks(uint64_t length, const fine_layout &layout)
{
    // Rounds up, since the last fine chunk may be shorter than the minimum: 130 bytes with a
    // minimum of 64 give (130 + 63) / 64 = 3.
    return (length + layout.params.min_size - 1) / layout.params.min_size;
}

uint64_t fine_prefix_bound(uint64_t index_size)
{
    return fine_header_size + count_size * (index_size / shortest_index_line);
}

uint64_t fine_sections_start(const chunk_index &top)
{
    return fine_header_size + count_size * top.chunks.size();
}

std::optional<std::vector<uint64_t>> read_fine_table(std::string_view table, const chunk_index &top,
                                                     const fine_layout &layout)
{
    // The exact size keeps the two-byte reads below within the table.
    if (table.size() != count_size * top.chunks.size())
        return std::nullopt;
    std::vector<uint64_t> offsets;
    offsets.reserve(top.chunks.size() + 1);
    uint64_t at = fine_sections_start(top);
    for (size_t i = 0; i < top.chunks.size(); ++i) {
        // Without the casts a byte above 0x7f could be sign-extended and spoil the count. Bytes 2c
        // 01 give 300.
        const uint64_t count = static_cast<unsigned char>(table[count_size * i]) |
                               static_cast<unsigned char>(table[count_size * i + 1]) << 8;
        if (count == 0 || count > most_fine_chunks(top.chunks[i].length, layout))
            return std::nullopt;
        offsets.push_back(at);
        at += count * fine_entry_size(layout);
    }
    // One offset more than there are chunks, so section i always runs from offsets[i] to offsets[i
    // + 1], the last one included. With 6-byte entries, counts 3 and 2 give 260, 278 and 290.
    offsets.push_back(at);
    return offsets;
}

std::optional<std::vector<uint16_t>> count_fine_chunks(int fd, const chunk_index &top,
                                                       const fine_layout &layout)
{
    std::vector<uint16_t> counts;
    counts.reserve(top.chunks.size());
    std::string bytes;
    for (const chunk &c : top.chunks) {
        bytes.resize(c.length);
        if (!pread_all(fd, bytes.data(), bytes.size(), c.offset))
            return std::nullopt;
        uint64_t count = 0;
        cut_fine_chunks(bytes, layout, [&](size_t, size_t) { ++count; });
        // Only a chunker that broke its own minimum would pass this.
        if (count > 0xffff)
            return std::nullopt;
        counts.push_back(static_cast<uint16_t>(count));
    }
    return counts;
}

// Must agree with the last offset of read_fine_table: counts 3 and 2 with 6-byte entries give 256
// + 4 + 30 = 290.
uint64_t fine_index_length(const std::vector<uint16_t> &counts, const fine_layout &layout)
{
    uint64_t length = fine_header_size + count_size * counts.size();
    for (uint16_t count : counts)
        length += count * fine_entry_size(layout);
    return length;
}

std::string format_fine_header(const fine_layout &layout, std::string_view index_sha256)
{
    std::string header = header_text(layout, index_sha256);
    // The text has to fit in fine_header_size: resize would also cut a longer one, and
    // read_fine_header would then refuse it.
    header.resize(fine_header_size, '\0');
    return header;
}

bool read_fine_header(std::string_view header, const fine_layout &layout,
                      std::string_view index_sha256, const char **why)
{
    // Only the layout this updater cuts its base with is of use.
    const std::string want = header_text(layout, index_sha256);
    if (header.size() != fine_header_size || !header.starts_with(magic)) {
        *why = "not a fine index";
        return false;
    }
    // The prefix test comes first because substr throws when want is longer than the header.
    // Requiring NUL bytes after the text leaves one valid header for each layout and chunk index.
    if (!header.starts_with(want) || !all_zero(header.substr(want.size()))) {
        *why = "a fine index of another layout or another chunk index";
        return false;
    }
    return true;
}

std::string fine_hash(std::string_view bytes, const fine_layout &layout)
{
    // Fine chunks are small and many: a context kept per thread halves the
    // cost of hashing one.
    struct context {
        EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        ~context()
        {
            EVP_MD_CTX_free(ctx);
            EVP_MD_free(md);
        }
    };
    // Built on a thread's first call and freed when the thread ends. If either allocation failed,
    // every later call on that thread returns "".
    thread_local context sha;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // Initialising again on each call discards what an earlier hash, even a failed one, left in
    // the context.
    if (!sha.md || !sha.ctx || EVP_DigestInit_ex2(sha.ctx, sha.md, nullptr) != 1 ||
        EVP_DigestUpdate(sha.ctx, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(sha.ctx, digest, &length) != 1 || length < layout.hash_bytes || layout.hash_bytes == 0)
        return "";
    // With 4 bits the mask is 0x0f, so a last byte of 0xab becomes 0x0b. The check above has ruled
    // out hash_bytes of 0, which would index before the digest.
    if (layout.last_byte_bits < 8)
        digest[layout.hash_bytes - 1] &= static_cast<unsigned char>((1u << layout.last_byte_bits) - 1);
    return std::string(reinterpret_cast<char *>(digest), layout.hash_bytes);
}

void cut_fine_chunks(std::string_view bytes, const fine_layout &layout,
                     const std::function<void(size_t at, size_t length)> &each)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t at = 0;
    // Relies on next_chunk_length returning at least 1 and no more than what remains. Empty input
    // reports no chunks.
    while (at < bytes.size()) {
        size_t length = next_chunk_length(data + at, bytes.size() - at, layout.params);
        each(at, length);
        at += length;
    }
}

std::string format_fine_section(std::string_view bytes, const fine_layout &layout)
{
    std::string section;
    // The callback cannot stop the cutting, so a failed hash is remembered here and the whole
    // section dropped at the end.
    bool hashed = true;
    cut_fine_chunks(bytes, layout, [&](size_t at, size_t length) {
        std::string hash = fine_hash(bytes.substr(at, length), layout);
        hashed = hashed && !hash.empty();
        section += static_cast<char>(length & 0xff);
        section += static_cast<char>(length >> 8);
        section += hash;
    });
    // Empty input gives "" too, so write_fine_index fails on a chunk of length 0.
    return hashed ? section : "";
}

std::optional<std::vector<fine_chunk>> read_fine_section(std::string_view section, uint64_t top_offset,
                                                         uint64_t top_length, const fine_layout &layout)
{
    const size_t entry = fine_entry_size(layout);
    if (section.size() % entry != 0)
        return std::nullopt;
    std::vector<fine_chunk> chunks;
    chunks.reserve(section.size() / entry);
    uint64_t covered = 0;
    for (size_t at = 0; at < section.size(); at += entry) {
        std::string_view e = section.substr(at, entry);
        const uint32_t length = static_cast<unsigned char>(e[0]) | static_cast<unsigned char>(e[1]) << 8;
        if (length == 0 || length > layout.params.max_size || covered + length > top_length)
            return std::nullopt;
        // The hash is copied, so the result does not depend on the section's buffer staying alive.
        chunks.push_back({top_offset + covered, length, std::string(e.substr(2))});
        covered += length;
    }
    if (covered != top_length)
        return std::nullopt;
    return chunks;
}

bool write_fine_index(int fd, const chunk_index &top, const std::vector<uint16_t> &counts,
                      std::string_view index_sha256, const fine_layout &layout,
                      const std::function<bool(std::string_view)> &out)
{
    // Checked before anything is sent, as pieces given to out cannot be taken back. A longer fine
    // chunk would lose its high bits in the two-byte length.
    if (layout.params.max_size > largest_fine_chunk || counts.size() != top.chunks.size() ||
        !out(format_fine_header(layout, index_sha256)))
        return false;
    std::string table;
    for (uint16_t count : counts) {
        table += static_cast<char>(count & 0xff);
        table += static_cast<char>(count >> 8);
    }
    if (!out(table))
        return false;
    std::string bytes;
    for (size_t i = 0; i < top.chunks.size(); ++i) {
        const chunk &c = top.chunks[i];
        bytes.resize(c.length);
        // A package changed since it was indexed or counted would get false
        // sections.
        if (!pread_all(fd, bytes.data(), bytes.size(), c.offset) || sha256_hex(bytes) != c.sha256)
            return false;
        std::string section = format_fine_section(bytes, layout);
        // The table has already gone out, so a section of another size would shift every later one
        // away from its offset. After a false return, out may already hold part of an index.
        if (section.empty() || section.size() != counts[i] * fine_entry_size(layout) || !out(section))
            return false;
    }
    return true;
}
