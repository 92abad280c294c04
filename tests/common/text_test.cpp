// The small text readers every parser shares.
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NumberCase {
    const char *name;
    std::string text;
    bool read;
    uint64_t value;     // when read
    std::string rest;   // what is left of the text
};

void PrintTo(const NumberCase &c, std::ostream *os) { *os << c.name; }

// one_past_largest is 2 to the power 64. It is refused as a whole, with the text left in place,
// and not read up to the digit that overflows.
const NumberCase kNumbers[] = {
    {"digits_then_more", "123-456", true, 123, "-456"},
    {"whole_text", "42", true, 42, ""},
    {"leading_zeros", "007 x", true, 7, " x"},
    {"largest", "18446744073709551615", true, UINT64_MAX, ""},
    {"one_past_largest", "18446744073709551616", false, 0, "18446744073709551616"},
    {"empty", "", false, 0, ""},
    {"sign", "-1", false, 0, "-1"},
    {"plus", "+1", false, 0, "+1"},
    {"space_first", " 1", false, 0, " 1"},
    {"letter_first", "x1", false, 0, "x1"},
};

class ReadNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumber, TakesLeadingDigitsOnly)
{
    const NumberCase &c = GetParam();
    std::string_view text(c.text);
    // A mark that is the value of no case, so an untouched result can be told from a 0 that was
    // written.
    uint64_t value = 99;
    EXPECT_EQ(c.read, read_number(text, &value));
    EXPECT_EQ(c.read ? c.value : 99, value) << "untouched when nothing is read";
    // The view itself is moved past the digits: from "123-456" the number 123 is taken and "-456"
    // stays. On a refusal it still shows the full text.
    EXPECT_EQ(c.rest, text);
}

INSTANTIATE_TEST_SUITE_P(Texts, ReadNumber, testing::ValuesIn(kNumbers),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StartsWithNocase, ComparesAsciiLettersWithoutCase)
{
    // The views with a NUL are given their length of 7, since one made from a plain literal would
    // end at the NUL and the two would match. In the last case 0xC9 and 0xE9 differ by 0x20, just
    // as 'A' and 'a' do, yet must not be taken for the same letter.
    const struct {
        std::string_view text, prefix;
        bool starts;
    } cases[] = {
        {"bytes 0-1/2", "bytes ", true},
        {"BYTES 0-1/2", "bytes ", true},
        {"HTTPS://h/p", "https:", true},
        {"http://h/p", "https:", false},
        {"byte", "bytes ", false},  // shorter than the prefix
        {"", "", true},
        {std::string_view("bytes\0 ", 7), std::string_view("bytes\0x", 7), false},  // past a NUL too
        {"\xC9t\xE9", "\xE9T\xE9", false},  // ASCII letters only
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.starts, starts_with_nocase(c.text, c.prefix)) << c.text << " / " << c.prefix;
}

TEST(IsSha256Hex, SixtyFourLowerCaseHexDigits)
{
    // The near misses keep the length at 64 and spoil only the last character, so a check that
    // stops early would let them through.
    const std::string good(64, 'a');
    const struct {
        std::string text;
        bool hex;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
        {good, true},
        {good.substr(1), false},
        {good + "0", false},
        {std::string(63, 'a') + "A", false},
        {std::string(63, 'a') + "g", false},
        {std::string(63, 'a') + " ", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.hex, is_sha256_hex(c.text)) << c.text;
}

}  // namespace
