#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <strings.h>

bool read_number(std::string_view &text, uint64_t *value)
{
    uint64_t number = 0;
    auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || next == text.data())
        return false;
    *value = number;
    text.remove_prefix(static_cast<size_t>(next - text.data()));
    return true;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool is_sha256_hex(std::string_view text)
{
    // Upper case is refused: a digest compares as text, and "AB" is not "ab".
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
