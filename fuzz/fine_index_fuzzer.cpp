// Feeds fine index headers, tables and sections to their readers. A header
// is taken only when it is the one header of the layout. Otherwise the first
// byte chooses a table or a section. A table is read for chunks of the
// lengths the next bytes choose, and the places it gives must rise by whole
// entries, within what each chunk can hold. The first bytes of a section
// choose its chunk's length; a section taken must tile the chunk with fine
// chunks within the layout's largest, and read back the same once its
// entries are written out again.
#include "format/fine_index.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

const fine_layout &layout = default_fine_layout;

void fuzz_table(std::string_view bytes)
{
    if (bytes.empty())
        return;
    // Up to 255 chunks of one length, from 1 byte to 256 KiB.
    const size_t chunks = static_cast<unsigned char>(bytes[0]);
    bytes.remove_prefix(1);
    if (bytes.size() < 2)
        return;
    const uint64_t length = 1 + ((static_cast<unsigned char>(bytes[0]) << 10 |
                                  static_cast<unsigned char>(bytes[1]) << 2) & 0x3ffff);
    bytes.remove_prefix(2);
    chunk_index top{default_chunk_params, 0, {}};
    for (size_t i = 0; i < chunks; ++i) {
        top.chunks.push_back({top.size, length, ""});
        top.size += length;
    }
    auto offsets = read_fine_table(bytes, top, layout);
    if (!offsets)
        return;
    FUZZ_CHECK(bytes.size() == 2 * chunks && offsets->size() == chunks + 1);
    FUZZ_CHECK(offsets->front() == fine_sections_start(top));
    for (size_t i = 0; i < chunks; ++i) {
        const uint64_t span = (*offsets)[i + 1] - (*offsets)[i];
        FUZZ_CHECK((*offsets)[i + 1] > (*offsets)[i] && span % fine_entry_size(layout) == 0);
        FUZZ_CHECK(span / fine_entry_size(layout) <= most_fine_chunks(length, layout));
    }
}

void fuzz_section(std::string_view bytes)
{
    if (bytes.size() < 3)
        return;
    // Up to 256 KiB: the largest chunk of the chunk index.
    const uint64_t top_length = 1 + ((uint64_t{static_cast<unsigned char>(bytes[0])} << 10 |
                                      uint64_t{static_cast<unsigned char>(bytes[1])} << 2 |
                                      (static_cast<unsigned char>(bytes[2]) & 3)));
    bytes.remove_prefix(3);
    auto chunks = read_fine_section(bytes, 5000, top_length, layout);
    if (!chunks)
        return;
    FUZZ_CHECK(bytes.size() == chunks->size() * fine_entry_size(layout));
    uint64_t at = 5000;
    std::string again;
    for (const fine_chunk &c : *chunks) {
        FUZZ_CHECK(c.offset == at && c.length >= 1 && c.length <= layout.params.max_size);
        FUZZ_CHECK(c.hash.size() == layout.hash_bytes);
        again += static_cast<char>(c.length & 0xff);
        again += static_cast<char>(c.length >> 8);
        again += c.hash;
        at += c.length;
    }
    FUZZ_CHECK(at == 5000 + top_length);
    FUZZ_CHECK(again == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string sha(64, 'c');
    const char *why = nullptr;
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    if (size == fine_header_size) {
        if (read_fine_header(bytes, layout, sha, &why))
            FUZZ_CHECK(bytes == format_fine_header(layout, sha));
        else
            FUZZ_CHECK(why && *why);
        return 0;
    }
    if (size == 0)
        return 0;
    const bool table = data[0] & 1;
    bytes.remove_prefix(1);
    if (table)
        fuzz_table(bytes);
    else
        fuzz_section(bytes);
    return 0;
}
