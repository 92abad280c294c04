#include "common/text.h"

#include <algorithm>
#include <charconv>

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

bool take(std::string_view &text, std::string_view word)
{
    if (!text.starts_with(word))
        return false;
    text.remove_prefix(word.size());
    return true;
}

bool next_line(std::string_view &text, std::string_view *line)
{
    size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return false;
    *line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    // Not strncasecmp: it stops at a NUL, and its idea of case follows the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

bool is_sha256_hex(std::string_view text)
{
    // Upper case is refused: a digest compares as text, and "AB" is not "ab".
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
