// Feeds fine index sections and headers to their readers. The first bytes
// choose the chunk's length; the rest is the section. A section taken must
// tile the chunk with fine chunks within the layout's largest, and read
// back the same once its entries are written out again; a header is taken
// only when it is the one header of the layout.
#include "delta/fine_index.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fine_layout &layout = default_fine_layout;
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
    if (size < 3)
        return 0;
    // Up to 256 KiB: the largest chunk of the chunk index.
    const uint64_t top_length = 1 + ((uint64_t{data[0]} << 10 | uint64_t{data[1]} << 2 | (data[2] & 3)));
    bytes.remove_prefix(3);
    auto chunks = read_fine_section(bytes, 5000, top_length, layout);
    if (!chunks)
        return 0;
    FUZZ_CHECK(bytes.size() == fine_slots(top_length, layout) * fine_entry_size(layout));
    uint64_t at = 5000;
    std::string again(bytes.size(), '\0');
    size_t slot = 0;
    for (const fine_chunk &c : *chunks) {
        FUZZ_CHECK(c.offset == at && c.length >= 1 && c.length <= layout.params.max_size);
        FUZZ_CHECK(c.hash.size() == layout.hash_bytes);
        char *entry = again.data() + slot++ * fine_entry_size(layout);
        entry[0] = static_cast<char>(c.length & 0xff);
        entry[1] = static_cast<char>(c.length >> 8);
        memcpy(entry + 2, c.hash.data(), c.hash.size());
        at += c.length;
    }
    FUZZ_CHECK(at == 5000 + top_length);
    FUZZ_CHECK(again == bytes);
    return 0;
}
