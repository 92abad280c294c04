// The installed version, read from the host tool's config.ini.
#pragma once

#include <cstddef>
#include <string_view>

// Reads token number `index` (1 is the first) of the first line after the
// line whose first token contains `name`, skipping "#" comments and stopping
// at a line whose first token contains name + "_end". Tokens are split at
// spaces only, so the last token keeps its line terminator.
// Returns 0 when the file was opened, found value or not; -1 after
// "fopen config file fail." and "cannot read PATH: REASON." when it cannot
// be opened (the system's error) or is not a regular file (a link to one is
// followed). `out` is written only when a
// value is found that fits it whole; a longer one is refused with a line,
// as is one holding a NUL or a control byte (its line terminator aside).
int parse_version_from_config(const char *name, const char *path, char *out, size_t out_size,
                              int index);

template <size_t N>
int parse_version_from_config(const char *name, const char *path, char (&out)[N], int index)
{
    return parse_version_from_config(name, path, out, N, index);
}

// The same reading over config.ini's bytes: the lines as the file version
// sees them (pieces of at most 1023 bytes, a NUL ending a line), the same
// rules and the same console line for a value too long for `out`. True when
// `out` was written.
bool parse_version_from_text(const char *name, std::string_view text, char *out, size_t out_size,
                             int index);
