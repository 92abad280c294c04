// SHA-256 in the form version documents carry it: 64 lower-case hex digits.
#pragma once

#include <string>
#include <string_view>

// The digest of bytes; "" when the library fails.
std::string sha256_hex(std::string_view bytes);

// The digest and length of the whole file open at fd (from its start,
// whatever its position), read in large blocks; false when it cannot be
// read or the library fails.
bool sha256_of_descriptor(int fd, std::string *hex, long long *size);

// The same for the file at path.
bool sha256_of_file(const std::string &path, std::string *hex, long long *size);
