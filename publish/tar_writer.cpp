// Header fields are written as GNU tar writes a POSIX archive, so that any
// tar reads them; nothing in them depends on who packs, when, or under
// which umask.
#include "publish/tar_writer.h"

#include <cstdio>

namespace {

// ustar's fields: offset and width.
constexpr size_t name_at = 0, name_width = 100;
constexpr size_t mode_at = 100, uid_at = 108, gid_at = 116, id_width = 8;
constexpr size_t size_at = 124, time_at = 136, number_width = 12;
constexpr size_t checksum_at = 148, checksum_width = 8;
constexpr size_t type_at = 156;
constexpr size_t link_at = 157, link_width = 100;
constexpr size_t magic_at = 257, devmajor_at = 329, devminor_at = 337;
constexpr size_t prefix_at = 345, prefix_width = 155;
constexpr uint64_t max_ustar_size = 077777777777;

void put_text(std::string *block, size_t at, size_t width, std::string_view text)
{
    block->replace(at, std::min(width, text.size()), text.substr(0, width));
}

// width - 1 octal digits and a NUL, as tar writes numbers.
void put_octal(std::string *block, size_t at, size_t width, uint64_t value)
{
    char digits[24];
    snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1),
             static_cast<unsigned long long>(value));
    put_text(block, at, width - 1, digits);
}

// Where a name too long for the name field can be cut at a "/" into
// prefix and name, or npos: the part after the cut must be 1 to 100
// bytes and the part before at most 155.
size_t ustar_cut(std::string_view name)
{
    size_t first = name.size() > name_width + 1 ? name.size() - name_width - 1 : 0;
    for (size_t p = first; p <= prefix_width && p + 1 < name.size(); ++p)
        if (name[p] == '/' && p > 0)
            return p;
    return std::string_view::npos;
}

// One pax record: "LENGTH key=value\n", LENGTH counting its own digits.
std::string pax_record(std::string_view key, std::string_view value)
{
    size_t rest = key.size() + value.size() + 3;  // ' ', '=', '\n'
    size_t length = rest + 1;
    while (std::to_string(length).size() + rest != length)
        length = std::to_string(length).size() + rest;
    return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

std::string header_block(std::string_view name, uint32_t mode, uint64_t size, int64_t mtime,
                         char type, std::string_view link)
{
    std::string block(tar_block, '\0');
    size_t cut = name.size() > name_width ? ustar_cut(name) : std::string_view::npos;
    if (cut != std::string_view::npos) {
        put_text(&block, prefix_at, prefix_width, name.substr(0, cut));
        put_text(&block, name_at, name_width, name.substr(cut + 1));
    } else {
        put_text(&block, name_at, name_width, name);  // cut short: a pax path follows
    }
    put_octal(&block, mode_at, id_width, mode);
    put_octal(&block, uid_at, id_width, 0);
    put_octal(&block, gid_at, id_width, 0);
    put_octal(&block, size_at, number_width, size > max_ustar_size ? 0 : size);
    put_octal(&block, time_at, number_width, static_cast<uint64_t>(mtime));
    block[type_at] = type;
    put_text(&block, link_at, link_width, link);
    put_text(&block, magic_at, 8, std::string_view("ustar\0" "00", 8));
    put_octal(&block, devmajor_at, id_width, 0);
    put_octal(&block, devminor_at, id_width, 0);
    block.replace(checksum_at, checksum_width, checksum_width, ' ');
    unsigned sum = 0;
    for (unsigned char c : block)
        sum += c;
    char checksum[checksum_width];
    snprintf(checksum, sizeof checksum, "%06o", sum);  // then NUL, and the space stays
    block.replace(checksum_at, 7, checksum, 7);
    return block;
}

// The bytes of one UTF-8 sequence starting at s[0], or 0 when it is not
// one (overlong forms and surrogates included).
size_t utf8_length(std::string_view s)
{
    auto c = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    auto follows = [&](size_t i) { return i < s.size() && (c(i) & 0xC0) == 0x80; };
    unsigned lead = c(0);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return follows(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!follows(1) || !follows(2) || (lead == 0xE0 && c(1) < 0xA0) ||
            (lead == 0xED && c(1) >= 0xA0))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!follows(1) || !follows(2) || !follows(3) || (lead == 0xF0 && c(1) < 0x90) ||
            (lead == 0xF4 && c(1) >= 0x90))
            return 0;
        return 4;
    }
    return 0;
}

}  // namespace

std::string tar_name_refusal(std::string_view name)
{
    for (size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F)
            return "holds a control character";
        size_t length = utf8_length(name.substr(i));
        if (length == 0)
            return "is not UTF-8";
        i += length;
    }
    return "";
}

std::string printable_name(std::string_view name)
{
    std::string shown;
    for (size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        size_t length = utf8_length(name.substr(i));
        if (length == 0 || c < 0x20 || c == 0x7F || c == '\\') {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
            ++i;
        } else {
            shown.append(name.substr(i, length));
            i += length;
        }
    }
    return shown;
}

void append_tar_header(const tar_member &m, int64_t mtime, std::string *out)
{
    const bool is_file = m.kind == tar_kind::file;
    std::string records;
    if (m.name.size() > name_width && ustar_cut(m.name) == std::string_view::npos)
        records += pax_record("path", m.name);
    if (m.link_target.size() > link_width)
        records += pax_record("linkpath", m.link_target);
    if (is_file && m.size > max_ustar_size)
        records += pax_record("size", std::to_string(m.size));
    if (!records.empty()) {
        *out += header_block("././@PaxHeader", 0644, records.size(), mtime, 'x', "");
        *out += records;
        out->append(tar_padding(records.size()), '\0');
    }
    uint32_t mode = m.kind == tar_kind::symlink ? 0777 : (m.executable || !is_file) ? 0755 : 0644;
    char type = is_file ? '0' : m.kind == tar_kind::directory ? '5' : '2';
    *out += header_block(m.name, mode, is_file ? m.size : 0, mtime, type, m.link_target);
}

size_t tar_padding(uint64_t size)
{
    return static_cast<size_t>((tar_block - size % tar_block) % tar_block);
}

std::string tar_end()
{
    return std::string(2 * tar_block, '\0');
}
