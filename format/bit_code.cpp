/*
 * Packs values into bytes bit by bit and reads them back, low bits first on both sides. Writer and
 * reader must use the same widths and parameters in the same order, since the stream records none
 * of them.
 */
#include "format/bit_code.h"

void bit_writer::put(uint64_t value, unsigned bits)
{
    for (unsigned i = 0; i < bits; ++i)
        bit((value >> i) & 1);
}

void bit_writer::rice(uint64_t value, unsigned k)
{
    for (uint64_t q = value >> k; q > 0; --q)
        bit(1);
    bit(0);
    put(value, k);
}

void bit_writer::bit(uint64_t b)
{
    // Each eighth bit opens a fresh zero byte, so the bits never written are already zero padding.
    if (used_ % 8 == 0)
        bytes_ += '\0';
    bytes_.back() = static_cast<char>(static_cast<unsigned char>(bytes_.back()) | (b << (used_ % 8)));
    ++used_;
}

bool bit_reader::get(unsigned bits, uint64_t *value)
{
    *value = 0;
    for (unsigned i = 0; i < bits; ++i) {
        uint64_t b;
        if (!bit(&b))
            return false;
        *value |= b << i;
    }
    return true;
}

bool bit_reader::rice(unsigned k, uint64_t *value)
{
    uint64_t q = 0, b = 1;
    while (bit(&b) && b == 1) {
        if (++q > longest_quotient)
            return false;
    }
    uint64_t low;
    // bit() leaves b as it was when the bytes run out, so b is still 1 here and a cut-off run of
    // ones fails.
    if (b != 0 || !get(k, &low))
        return false;
    *value = q << k | low;
    return true;
}

bool bit_reader::padding_zero() const
{
    if (at_ % 8 == 0)
        return true;
    return (static_cast<unsigned char>(bytes_[at_ / 8]) >> (at_ % 8)) == 0;
}

bool bit_reader::bit(uint64_t *b)
{
    if (at_ >= 8 * static_cast<uint64_t>(bytes_.size()))
        return false;
    *b = (static_cast<unsigned char>(bytes_[at_ / 8]) >> (at_ % 8)) & 1;
    ++at_;
    return true;
}

uint64_t zigzag(int64_t v)
{
    // Adding 1 before negating keeps the lowest int64_t from overflowing: -3 becomes 2, then 5.
    return v < 0 ? (static_cast<uint64_t>(-(v + 1)) << 1) | 1 : static_cast<uint64_t>(v) << 1;
}

int64_t unzigzag(uint64_t z)
{
    return (z & 1) ? -static_cast<int64_t>(z >> 1) - 1 : static_cast<int64_t>(z >> 1);
}

unsigned best_rice(const std::vector<uint64_t> &values)
{
    unsigned best = largest_rice;
    uint64_t best_bits = UINT64_MAX;
    for (unsigned k = 0; k <= largest_rice; ++k) {
        uint64_t bits = 0;
        bool fits = true;
        for (uint64_t v : values) {
            fits = fits && (v >> k) <= longest_quotient;
            bits += (v >> k) + 1 + k;
        }
        // A tie keeps the smaller k, and an empty list costs 0 bits at k = 0, which is then
        // returned.
        if (fits && bits < best_bits) {
            best = k;
            best_bits = bits;
        }
    }
    return best;
}
