// Bits packed least significant first, and Rice codes over them: the
// compact index's lengths and counts, and its sections' entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A Rice code's unary part longer than this is refused: the writer picks
// its parameter so that no value needs more, and a reader never loops on a
// run of ones.
constexpr uint64_t longest_quotient = 64;
constexpr unsigned largest_rice = 40;

class bit_writer {
public:
    // The low `bits` bits of value.
    void put(uint64_t value, unsigned bits);
    // value >> k in unary (ones, then a zero), then its low k bits.
    void rice(uint64_t value, unsigned k);
    // The bytes written, the last one's unused bits zero.
    std::string take() { return std::move(bytes_); }

private:
    void bit(uint64_t b);
    std::string bytes_;
    uint64_t used_ = 0;
};

class bit_reader {
public:
    explicit bit_reader(std::string_view bytes) : bytes_(bytes) {}
    // False when the bytes end first.
    bool get(unsigned bits, uint64_t *value);
    // False when the bytes end first or the unary part is past longest_quotient.
    bool rice(unsigned k, uint64_t *value);
    // Bytes taken so far, and whether the last one's unused bits are zero.
    size_t bytes_taken() const { return static_cast<size_t>((at_ + 7) / 8); }
    bool padding_zero() const;

private:
    bool bit(uint64_t *b);
    std::string_view bytes_;
    uint64_t at_ = 0;
};

// Signed values as unsigned ones, small either way: 0, -1, 1, -2 as 0, 1, 2, 3.
uint64_t zigzag(int64_t v);
int64_t unzigzag(uint64_t z);

// The Rice parameter that codes `values` in the fewest bits with no
// quotient past longest_quotient; largest_rice when none does.
unsigned best_rice(const std::vector<uint64_t> &values);
