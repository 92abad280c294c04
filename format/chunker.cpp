#include "format/chunker.h"

#include "common/fd_io.h"
#include "common/sha256.h"

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

// 16 KiB to 256 KiB around 64 KiB: see doc/differential.md's measurement of the
// bytes moved and the index's size.
const chunk_params default_chunk_params = {16 * 1024, 64 * 1024, 256 * 1024};

namespace {

// A fixed table of random words: the publisher and every updater must cut
// the same bytes at the same places, so it is generated, not drawn; it is
// part of what chunker_name stands for.
constexpr std::array<uint64_t, 256> make_gear()
{
    std::array<uint64_t, 256> gear{};
    uint64_t state = 0x2545f4914f6cdd1dULL;
    for (uint64_t &word : gear) {
        // splitmix64
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word = z ^ (z >> 31);
    }
    return gear;
}

// Worked out by the compiler: no code runs for it at start-up.
constexpr std::array<uint64_t, 256> gear = make_gear();

int log2_of(size_t value)
{
    int bits = 0;
    while ((size_t{1} << (bits + 1)) <= value)
        ++bits;
    return bits;
}

// The top `bits` bits: with a hash shifted left at each byte, the high bits
// depend on the last 64 bytes, the low ones only on the last few.
uint64_t top_mask(int bits)
{
    return bits <= 0 ? 0 : ~uint64_t{0} << (64 - bits);
}

}  // namespace

size_t next_chunk_length(const unsigned char *data, size_t size, const chunk_params &params)
{
    if (size <= params.min_size)
        return size;
    size_t end = size < params.max_size ? size : params.max_size;
    size_t normal = end < params.avg_size ? end : params.avg_size;
    // Harder to cut before the average and easier after it, so that chunk
    // lengths gather around the average (normalised chunking).
    const int bits = log2_of(params.avg_size);
    const uint64_t strict = top_mask(bits + 2), loose = top_mask(bits - 2);
    uint64_t hash = 0;
    size_t i = params.min_size;
    for (; i < normal; ++i) {
        hash = (hash << 1) + gear[data[i]];
        if ((hash & strict) == 0)
            return i + 1;
    }
    for (; i < end; ++i) {
        hash = (hash << 1) + gear[data[i]];
        if ((hash & loose) == 0)
            return i + 1;
    }
    return end;
}

bool chunk_stream(int fd, const chunk_params &params, const std::function<bool(const chunk &)> &each)
{
    std::vector<unsigned char> buffer(2 * params.max_size);
    size_t begin = 0, filled = 0;
    uint64_t offset = 0;
    bool at_end = false;
    for (;;) {
        // Keep at least max_size bytes ahead of the cut unless the file ends.
        if (!at_end && filled - begin < params.max_size) {
            memmove(buffer.data(), buffer.data() + begin, filled - begin);
            filled -= begin;
            begin = 0;
            size_t room = buffer.size() - filled;
            ssize_t n = read_up_to(fd, reinterpret_cast<char *>(buffer.data() + filled), room);
            if (n < 0)
                return false;
            at_end = static_cast<size_t>(n) < room;
            filled += static_cast<size_t>(n);
        }
        size_t length = next_chunk_length(buffer.data() + begin, filled - begin, params);
        if (length == 0)
            return true;
        std::string_view bytes(reinterpret_cast<const char *>(buffer.data() + begin), length);
        chunk c{offset, length, sha256_hex(bytes)};
        if (c.sha256.empty() || !each(c))
            return false;
        begin += length;
        offset += length;
    }
}
