// The headers of a reproducible tar archive: ustar, with a pax record only
// where a name, a link's target or a size does not fit ustar's fields.
// Every member is owned by 0:0 with no owner names, has one fixed time and
// a mode that says only whether it is executable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What a member is; nothing else is ever packed.
enum class tar_kind { file, directory, symlink };

// One member as the archive records it.
struct tar_member {
    std::string name;         // relative, "/"-separated; a directory's ends in "/"
    tar_kind kind = tar_kind::file;
    bool executable = false;  // files: 0755 when true, else 0644
    uint64_t size = 0;        // files: the content's length
    std::string link_target;  // symbolic links: the target as it is written
};

// The size of a tar block; contents are padded to it.
constexpr size_t tar_block = 512;

// The largest time a header can hold (eleven octal digits).
constexpr int64_t tar_max_time = 077777777777;

// Why a name (or a link's target) cannot go into an archive, or "" when it
// can: it must be UTF-8, as pax records are, without control characters,
// which would split the lines of every listing an install script reads.
std::string tar_name_refusal(std::string_view name);

// name as a message may show it on one line: control characters, bytes
// that are not UTF-8 and backslashes written as \xHH.
std::string printable_name(std::string_view name);

// Appends the header blocks of m to out (a pax header first where needed),
// with mtime as every member's time (0 to tar_max_time).
void append_tar_header(const tar_member &m, int64_t mtime, std::string *out);

// The zero bytes that follow size bytes of content up to a whole block.
size_t tar_padding(uint64_t size);

// The archive's end: two zero blocks.
std::string tar_end();
