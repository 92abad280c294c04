// Feeds chunk index texts to the reader. An index it takes must describe a
// package whole (chunks in order, touching, within the sizes it names) and
// read back the same once written out; one it refuses says why.
#include "format/chunk_index.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *why = nullptr;
    std::optional<chunk_index> index = read_chunk_index(text, &why);
    if (!index) {
        FUZZ_CHECK(why && *why);
        return 0;
    }
    const chunk_params &p = index->params;
    FUZZ_CHECK(p.min_size >= 1 && p.min_size <= p.avg_size && p.avg_size <= p.max_size);
    uint64_t offset = 0;
    for (const chunk &c : index->chunks) {
        FUZZ_CHECK(c.offset == offset);
        FUZZ_CHECK(c.length >= 1 && c.length <= p.max_size);
        FUZZ_CHECK(c.sha256.size() == 64);
        offset += c.length;
    }
    FUZZ_CHECK(offset == index->size);

    std::optional<chunk_index> again = read_chunk_index(format_chunk_index(*index), &why);
    FUZZ_CHECK(again && format_chunk_index(*again) == format_chunk_index(*index));
    return 0;
}
