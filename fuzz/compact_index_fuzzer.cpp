// Feeds compact indexes and compact sections to their readers; the first
// byte chooses which. An index taken must describe a package whole (chunks
// in order, touching, within its sizes, each with a hash of the bytes it
// names and a fine count its length can hold) and read back the same once
// written out again; one refused says why. A section taken must tile its
// chunk, whose length its first bytes choose, with fine chunks of at most
// the layout's largest.
#include "format/compact_index.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>

namespace {

void fuzz_index(std::string_view bytes)
{
    const char *why = nullptr;
    std::optional<compact_index> read = read_compact_index(bytes, &why);
    if (!read) {
        FUZZ_CHECK(why && *why);
        return;
    }
    const chunk_index &index = read->index;
    const chunk_params &p = index.params;
    FUZZ_CHECK(p.min_size >= 1 && p.min_size <= p.avg_size && p.avg_size <= p.max_size);
    FUZZ_CHECK(read->fine_counts.empty() || read->fine_counts.size() == index.chunks.size());
    const size_t digits = index.chunks.empty() ? 0 : index.chunks.front().sha256.size();
    FUZZ_CHECK(index.chunks.empty() ||
               (digits >= 2 * shortest_compact_hash && digits <= 2 * longest_compact_hash && digits % 2 == 0));
    uint64_t offset = 0;
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        const chunk &c = index.chunks[i];
        FUZZ_CHECK(c.offset == offset && c.length >= 1 && c.length <= p.max_size);
        FUZZ_CHECK(i + 1 == index.chunks.size() || c.length >= p.min_size);
        FUZZ_CHECK(c.sha256.size() == digits);
        if (!read->fine_counts.empty())
            FUZZ_CHECK(read->fine_counts[i] >= 1 &&
                       read->fine_counts[i] <= most_fine_chunks(c.length, compact_fine_layout));
        offset += c.length;
    }
    FUZZ_CHECK(offset == index.size);

    const std::string again = format_compact_index(index, read->fine_counts, digits ? digits / 2 : compact_hash_bytes);
    std::optional<compact_index> back = read_compact_index(again, &why);
    FUZZ_CHECK(back && back->fine_counts == read->fine_counts && back->index.size == index.size &&
               back->index.chunks.size() == index.chunks.size());
    for (size_t i = 0; i < index.chunks.size(); ++i)
        FUZZ_CHECK(back->index.chunks[i].length == index.chunks[i].length &&
                   back->index.chunks[i].sha256 == index.chunks[i].sha256);
}

void fuzz_section(std::string_view bytes)
{
    if (bytes.size() < 3)
        return;
    // Up to 256 KiB: the largest chunk of the index.
    const uint64_t top_length = 1 + ((uint64_t{static_cast<unsigned char>(bytes[0])} << 10 |
                                      uint64_t{static_cast<unsigned char>(bytes[1])} << 2 |
                                      (static_cast<unsigned char>(bytes[2]) & 3)));
    bytes.remove_prefix(3);
    auto chunks = read_compact_section(bytes, 7000, top_length);
    if (!chunks)
        return;
    FUZZ_CHECK(compact_section_offsets({static_cast<uint16_t>(chunks->size())}).back() == bytes.size());
    uint64_t at = 7000;
    for (const fine_chunk &c : *chunks) {
        FUZZ_CHECK(c.offset == at && c.length >= 1 && c.length <= compact_fine_layout.params.max_size);
        FUZZ_CHECK(c.hash.size() == compact_fine_layout.hash_bytes);
        at += c.length;
    }
    FUZZ_CHECK(at == 7000 + top_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1)
        fuzz_section(bytes);
    else
        fuzz_index(bytes);
    return 0;
}
