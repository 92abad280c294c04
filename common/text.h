// Small readers of protocol and file text, shared by every parser in the
// program.
#pragma once

#include <cstdint>
#include <string_view>

// Reads the decimal number at the start of text into *value and takes it
// off text. False, leaving text as it was, when text does not begin with a
// digit or the number does not fit 64 bits.
bool read_number(std::string_view &text, uint64_t *value);

// Takes word off the start of text; false, leaving text as it was, when
// text does not begin with it.
bool take(std::string_view &text, std::string_view word);

// Takes the next line off text into *line, without its line feed; false
// when no line feed is left, since every line of the formats read ends
// with one, the last too.
bool next_line(std::string_view &text, std::string_view *line);

// Whether text begins with prefix, ASCII letters compared without case.
bool starts_with_nocase(std::string_view text, std::string_view prefix);

// Whether text is a SHA-256 as version documents and indexes write it:
// exactly 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);
