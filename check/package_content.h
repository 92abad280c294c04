// The version document's "content": the content of a compressed package,
// published beside it, and the recipe that makes the package again from it.
//
//     "content": {"url": "https://.../tool-1.3.tar.gz.content", "size": 268435456,
//                 "sha256": "...", "index": "https://.../tool-1.3.tar.gz.content.index",
//                 "index-size": 290723, "index-sha256": "...",
//                 "compressor": "gzip", "level": 9, "header": "1f8b0800..."}
//
// or, for a zstd package, "compressor": "zstd", "level" (1 to 19) and maybe
// "checksum": false, "stream-size" (the size the frame names) and "long"
// (the window --long asked for) in place of the header.
#pragma once

#include "common/upgrade_globals.h"

#include <cJSON.h>

#include <string>

// Reads the member's value into *content. "" when it can be read, else why
// not, as the end of a sentence: a value that is no object, a URL that is
// not a line of text, a SHA-256 that is not 64 lower-case hex digits, a size
// that is no byte count, a compressor other than zlib, gzip, pigz or zstd, a
// level outside 1 to 9 (zstd's 1 to 19), a header that is not the hex of a
// gzip header, or zstd's fields out of their ranges.
std::string read_package_content(const cJSON *value, package_content *content);
