/*
 * Turns a chunk index and its fine counts into the compact binary form and back, and does the same
 * for the sections of fine chunks. The formatter first derives the Rice parameters and the rate
 * from the data, since the header must carry them ahead of the bits they decode; the reader then
 * walks header, bits and hashes in that order. Both sides share predicted_count and entry_bits, so
 * a change to either must reach both. Section offsets follow from the fine counts alone, which is
 * why write_compact_sections refuses a section of another size.
 */
#include "format/compact_index.h"

#include "common/fd_io.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "common/text.h"
#include "format/bit_code.h"

#include <string_view>

const fine_layout compact_fine_layout = {{64, 512, 2048}, 4, 4};

namespace {

constexpr std::string_view magic = "upgrade compact index v1";
// Far beyond any sizes worth using, as in the text index.
constexpr uint64_t largest_chunk = 4 << 20;
constexpr uint64_t largest_package = uint64_t{1} << 50;
// The fine counts' rate is in units of 2^-20 fine chunks per byte.
constexpr unsigned rate_shift = 20;
// An entry of a compact section: 11 bits of length, 28 of hash.
constexpr unsigned length_bits = 11;
constexpr unsigned hash_bits = 28;
// 39 bits. The 28 bits of hash are three whole bytes and half of a fourth, so this must change
// together with compact_fine_layout.
constexpr unsigned entry_bits = length_bits + hash_bits;

// Rounds down in integers, so writer and reader predict the same count. At rate 1845 a chunk of
// 65536 bytes gives 65536 * 1845 / 2^20 = 115. The reader holds length to 2^22 and rate to 2^20
// before calling, so the product cannot overflow there.
int64_t predicted_count(uint64_t length, uint64_t rate)
{
    return static_cast<int64_t>((length * rate) >> rate_shift);
}

std::string hex_of(std::string_view raw)
{
    return to_hex(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Stops at `bytes` or at the end of the digits, whichever comes first: "3f0a" with bytes = 1 gives
// the single byte 0x3f.
std::string raw_of(std::string_view hex, size_t bytes)
{
    std::string raw;
    for (size_t i = 0; i < bytes && 2 * i + 1 < hex.size(); ++i)
        raw += static_cast<char>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
    return raw;
}

// "WORD N" at the start of line, N taken off; nothing else moves.
bool field(std::string_view &line, std::string_view word, uint64_t *value)
{
    std::string_view rest = line;
    if (!take(rest, word) || !take(rest, " ") || !read_number(rest, value))
        return false;
    line = rest;
    return true;
}

// Leaves what follows the sizes in line, because the fine line goes on after them; a caller that
// expects nothing more must test for that itself.
bool read_sizes(std::string_view &line, chunk_params *params, uint64_t largest)
{
    uint64_t min = 0, avg = 0, max = 0;
    if (!read_number(line, &min) || !take(line, " ") || !read_number(line, &avg) || !take(line, " ") ||
        !read_number(line, &max))
        return false;
    // The last test passes only powers of two: 65536 & 65535 is 0. A zero minimum must not get
    // through, as read_compact_index divides by it.
    if (min == 0 || min > avg || avg > max || max > largest || (avg & (avg - 1)) != 0)
        return false;
    *params = {min, avg, max};
    return true;
}

// "chunker NAME MIN AVG MAX", or nothing when NAME is not ours.
const char *read_chunker(std::string_view line, chunk_params *params)
{
    if (!take(line, "chunker "))
        return "bad chunking sizes";
    const std::string_view name = line.substr(0, line.find(' '));
    // The whole word is compared, so a name that merely begins with ours, such as "gear-v10", is
    // an unknown chunker and not a line with bad sizes.
    if (name != chunker_name)
        return name.empty() ? "bad chunking sizes" : unknown_chunker;
    line.remove_prefix(name.size());
    return take(line, " ") && read_sizes(line, params, largest_chunk) && line.empty() ? nullptr
                                                                                       : "bad chunking sizes";
}

struct fine_line {
    bool present = false;
    uint64_t rate = 0;
    uint64_t rice = 0;
};

// The sizes and hash bits have to equal compact_fine_layout, as the section code knows no other
// layout; only rate and rice vary between indexes. "fine none" succeeds with present left false,
// and the reader then expects no deviations in the bit stream.
bool read_fine_line(std::string_view line, fine_line *fine)
{
    if (line == "fine none")
        return true;
    chunk_params p;
    const fine_layout &l = compact_fine_layout;
    uint64_t hash = 0;
    if (!take(line, "fine ") || !take(line, chunker_name) || !take(line, " ") || !read_sizes(line, &p, 0xffff) ||
        p.min_size != l.params.min_size || p.avg_size != l.params.avg_size || p.max_size != l.params.max_size ||
        !take(line, " ") || !field(line, "hash", &hash) || hash != hash_bits || !take(line, " ") ||
        !field(line, "rate", &fine->rate) || fine->rate > (uint64_t{1} << rate_shift) || !take(line, " ") ||
        !field(line, "rice", &fine->rice) || fine->rice > largest_rice || !line.empty())
        return false;
    fine->present = true;
    return true;
}

std::optional<compact_index> refuse(const char **why, const char *fault)
{
    *why = fault;
    return std::nullopt;
}

}  // namespace

std::string format_compact_index(const chunk_index &index, const std::vector<uint16_t> &fine_counts,
                                 size_t hash_bytes)
{
    // Only what the reader takes back: a length below the minimum would
    // code as a run of ones without end.
    uint64_t tiled = 0;
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        const chunk &c = index.chunks[i];
        const bool last = i + 1 == index.chunks.size();
        if (c.offset != tiled || c.length == 0 || c.length > index.params.max_size ||
            (!last && c.length < index.params.min_size) || c.sha256.size() < 2 * hash_bytes)
            return "";
        tiled += c.length;
    }
    // The loop checked each chunk against the running end; this catches chunks that stop short of
    // the size or run past it.
    if (tiled != index.size || hash_bytes < shortest_compact_hash || hash_bytes > longest_compact_hash)
        return "";
    // Counts that do not pair one to one with the chunks are left out, and the index says "fine
    // none".
    const bool fine = !fine_counts.empty() && fine_counts.size() == index.chunks.size();
    // The last chunk's length is what the others leave of the size, and may
    // be below the minimum: it is not written.
    std::vector<uint64_t> lengths;
    uint64_t fine_total = 0;
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        if (i + 1 < index.chunks.size())
            lengths.push_back(index.chunks[i].length - index.params.min_size);
        if (fine)
            fine_total += fine_counts[i];
    }
    const unsigned length_rice = best_rice(lengths);
    // Fine chunks per byte, scaled by 2^20 and rounded down: 1845 of them in a package of 1048576
    // bytes give 1845. An empty package gets 0 instead of a division by zero.
    const uint64_t rate = index.size ? (fine_total << rate_shift) / index.size : 0;
    std::vector<uint64_t> deviations;
    if (fine) {
        // Only the distance from the prediction is coded. A count of 112 where 115 was predicted
        // is -3, which zigzag turns into 5, so small misses either way stay cheap.
        for (size_t i = 0; i < index.chunks.size(); ++i)
            deviations.push_back(zigzag(static_cast<int64_t>(fine_counts[i]) -
                                        predicted_count(index.chunks[i].length, rate)));
    }
    const unsigned fine_rice = fine ? best_rice(deviations) : 0;
    const chunk_params &p = index.params;
    std::string out(magic);
    out += "\nchunker " + std::string(chunker_name) + " " + std::to_string(p.min_size) + " " +
           std::to_string(p.avg_size) + " " + std::to_string(p.max_size) + "\nsize " + std::to_string(index.size) +
           "\nchunks " + std::to_string(index.chunks.size()) + " hash " + std::to_string(hash_bytes) + " rice " +
           std::to_string(length_rice) + "\n";
    const chunk_params &f = compact_fine_layout.params;
    if (fine)
        out += "fine " + std::string(chunker_name) + " " + std::to_string(f.min_size) + " " +
               std::to_string(f.avg_size) + " " + std::to_string(f.max_size) + " hash " +
               std::to_string(hash_bits) + " rate " + std::to_string(rate) + " rice " +
               std::to_string(fine_rice) + "\n\n";
    else
        out += "fine none\n\n";
    bit_writer bits;
    // A chunk's length goes before its deviation because the reader needs the length to predict
    // the count. lengths has one entry fewer than the chunks, so the last chunk contributes a
    // deviation at most.
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        if (i < lengths.size())
            bits.rice(lengths[i], length_rice);
        if (fine)
            bits.rice(deviations[i], fine_rice);
    }
    // take() ends on a whole byte, so the hashes that follow are byte-aligned and can be found by
    // counting back from the end.
    out += bits.take();
    for (const chunk &c : index.chunks)
        out += raw_of(c.sha256, hash_bytes);
    return out;
}

std::optional<compact_index> read_compact_index(std::string_view bytes, const char **why)
{
    std::string_view rest(bytes), line;
    compact_index read;
    chunk_index &index = read.index;
    if (!next_line(rest, &line) || line != magic)
        return refuse(why, "not a compact index");
    if (!next_line(rest, &line))
        return refuse(why, "bad chunking sizes");
    if (const char *fault = read_chunker(line, &index.params))
        return refuse(why, fault);
    if (!next_line(rest, &line) || !field(line, "size", &index.size) || !line.empty() ||
        index.size > largest_package)
        return refuse(why, "bad package size");
    uint64_t count = 0, hash = 0, length_rice = 0;
    if (!next_line(rest, &line) || !field(line, "chunks", &count) || !take(line, " ") ||
        !field(line, "hash", &hash) || !take(line, " ") || !field(line, "rice", &length_rice) || !line.empty() ||
        hash < shortest_compact_hash || hash > longest_compact_hash || length_rice > largest_rice)
        return refuse(why, "bad chunk line");
    // Every chunk but the last is at least the minimum long.
    if (count > index.size / index.params.min_size + 1 || (count == 0) != (index.size == 0))
        return refuse(why, "chunks do not cover the package");
    fine_line fine;
    if (!next_line(rest, &line) || !read_fine_line(line, &fine))
        return refuse(why, "bad fine line");
    if (!next_line(rest, &line) || !line.empty())
        return refuse(why, "bad fine line");
    // count is at most 2^50 + 1 by the check above and hash at most 32, so the product cannot
    // wrap. Passing this also ties count to the bytes really present, which bounds the reserve
    // below.
    if (rest.size() < count * hash)
        return refuse(why, "chunks do not cover the package");
    // The header gives no length for the bit stream: it is whatever lies before the hashes. With 3
    // chunks of 10 hash bytes, the last 30 bytes are hashes.
    const std::string_view hashes = rest.substr(rest.size() - count * hash);
    bit_reader bits(rest.substr(0, rest.size() - count * hash));
    uint64_t offset = 0;
    index.chunks.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t length = 0, deviation = 0;
        const bool last = i + 1 == count;
        if ((!last && !bits.rice(static_cast<unsigned>(length_rice), &length)) ||
            (fine.present && !bits.rice(static_cast<unsigned>(fine.rice), &deviation)))
            return refuse(why, "bad chunk line");
        if (last) {
            if (offset >= index.size)
                return refuse(why, "chunks do not cover the package");
            // offset is below the size here, so the unsigned subtraction cannot wrap. This length
            // may be under the minimum, unlike those of the other chunks.
            length = index.size - offset;
        } else {
            length += index.params.min_size;
        }
        // Has to come before predicted_count, whose product relies on a bounded length.
        if (length > index.params.max_size)
            return refuse(why, "bad chunk line");
        index.chunks.push_back({offset, length, hex_of(hashes.substr(i * hash, hash))});
        offset += length;
        // A chunk that is not the last must leave at least one byte for those after it.
        if (!last && offset >= index.size)
            return refuse(why, "chunks do not cover the package");
        if (fine.present) {
            // Undoes the writer's step: 115 predicted and a coded 5, which is -3, give 112. The
            // sum is kept signed so that a deviation below the prediction shows up as a count
            // under 1 and is refused before the narrowing cast.
            const int64_t fine_count = predicted_count(length, fine.rate) + unzigzag(deviation);
            if (fine_count < 1 || static_cast<uint64_t>(fine_count) > most_fine_chunks(length, compact_fine_layout))
                return refuse(why, "bad fine count");
            read.fine_counts.push_back(static_cast<uint16_t>(fine_count));
        }
    }
    if (offset != index.size)
        return refuse(why, "chunks do not cover the package");
    // Whole unread bytes fail the first test, and set bits in the last byte read fail the second.
    if (bits.bytes_taken() != rest.size() - count * hash || !bits.padding_zero())
        return refuse(why, "bytes left over");
    return read;
}

// Compares only as many digits as want has: 20 for a 10-byte hash, from the front of the 64. A
// want longer than the digest never matches.
bool chunk_hash_matches(std::string_view sha256_hex, std::string_view want)
{
    // A hash shorter than a compact index's fewest bytes vouches for nothing.
    return want.size() >= 2 * shortest_compact_hash && sha256_hex.size() >= want.size() &&
           sha256_hex.substr(0, want.size()) == want;
}

// Each section is rounded up to a whole byte. Counts 115 and 3 take 4485 and 117 bits, or 561 and
// 15 bytes, giving offsets 0, 561 and 576; the extra last entry lets a section's length be read as
// the difference of two neighbours.
std::vector<uint64_t> compact_section_offsets(const std::vector<uint16_t> &counts)
{
    std::vector<uint64_t> offsets;
    offsets.reserve(counts.size() + 1);
    uint64_t at = 0;
    for (uint16_t count : counts) {
        offsets.push_back(at);
        at += (uint64_t{count} * entry_bits + 7) / 8;
    }
    offsets.push_back(at);
    return offsets;
}

std::string format_compact_section(std::string_view bytes)
{
    bit_writer bits;
    // Carries a failed hash out of the callback; one hash of the wrong size turns the whole
    // section into "".
    bool hashed = true;
    cut_fine_chunks(bytes, compact_fine_layout, [&](size_t at, size_t length) {
        const std::string hash = fine_hash(bytes.substr(at, length), compact_fine_layout);
        hashed = hashed && hash.size() == compact_fine_layout.hash_bytes;
        // Storing the length less one lets 2048, the layout's maximum, fit in 11 bits as 2047.
        bits.put(length - 1, length_bits);
        for (size_t b = 0; b < hash.size(); ++b)
            bits.put(static_cast<unsigned char>(hash[b]), b + 1 < hash.size() ? 8 : compact_fine_layout.last_byte_bits);
    });
    return hashed ? bits.take() : "";
}

std::optional<std::vector<fine_chunk>> read_compact_section(std::string_view section, uint64_t top_offset,
                                                            uint64_t top_length)
{
    // Rounds down, and the check below recomputes the size: 15 bytes hold 3 entries in 117 bits
    // and pass, while 16 bytes also hold 3 but need only 15, so they are refused.
    const uint64_t entries = 8 * static_cast<uint64_t>(section.size()) / entry_bits;
    // Whole entries, and less than a byte of padding.
    if ((entries * entry_bits + 7) / 8 != section.size())
        return std::nullopt;
    bit_reader bits(section);
    std::vector<fine_chunk> chunks;
    chunks.reserve(entries);
    uint64_t covered = 0;
    for (uint64_t i = 0; i < entries; ++i) {
        uint64_t length = 0;
        std::string hash;
        // The results of get() need no test, because the entry count was derived from the
        // section's size and every read stays inside it.
        bits.get(length_bits, &length);
        for (size_t b = 0; b < compact_fine_layout.hash_bytes; ++b) {
            uint64_t byte = 0;
            bits.get(b + 1 < compact_fine_layout.hash_bytes ? 8 : compact_fine_layout.last_byte_bits, &byte);
            hash += static_cast<char>(byte);
        }
        ++length;
        if (covered + length > top_length)
            return std::nullopt;
        chunks.push_back({top_offset + covered, static_cast<uint32_t>(length), std::move(hash)});
        covered += length;
    }
    // The entries must end exactly at the chunk's end, so an empty section is valid only for a
    // top_length of 0.
    if (covered != top_length || !bits.padding_zero())
        return std::nullopt;
    return chunks;
}

// Needs top with full digests, since each chunk's whole SHA-256 is compared; an index from
// read_compact_index holds the short hashes whenever fewer than 32 bytes were written. Sections
// already passed to out are not taken back when a later chunk fails.
bool write_compact_sections(int fd, const chunk_index &top, const std::vector<uint16_t> &counts,
                            const std::function<bool(std::string_view)> &out)
{
    if (counts.size() != top.chunks.size())
        return false;
    std::string bytes;
    for (size_t i = 0; i < top.chunks.size(); ++i) {
        const chunk &c = top.chunks[i];
        bytes.resize(c.length);
        // A package changed since it was indexed would get false sections.
        if (!pread_all(fd, bytes.data(), bytes.size(), c.offset) || sha256_hex(bytes) != c.sha256)
            return false;
        const std::string section = format_compact_section(bytes);
        // A section of another size would shift every later one away from its
        // compact_section_offsets. An entry is longer than a byte, so a wrong count always changes
        // the size and is caught here.
        if (section.empty() || section.size() != (uint64_t{counts[i]} * entry_bits + 7) / 8 || !out(section))
            return false;
    }
    return true;
}
