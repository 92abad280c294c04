#include "format/chunk_index.h"

#include "common/text.h"

#include <string_view>

namespace {

constexpr std::string_view magic = "upgrade chunk index v1";
// Far beyond any sizes worth using; the updater holds two chunks of the
// largest size in memory while it chunks its base.
constexpr uint64_t largest_chunk = 4 << 20;
constexpr uint64_t largest_package = uint64_t{1} << 50;

bool read_sizes(std::string_view line, chunk_params *params)
{
    uint64_t min = 0, avg = 0, max = 0;
    if (!read_number(line, &min) || !take(line, " ") || !read_number(line, &avg) || !take(line, " ") ||
        !read_number(line, &max) || !line.empty())
        return false;
    // The updater chunks its base the same way: the sizes must make sense.
    if (min == 0 || min > avg || avg > max || max > largest_chunk || (avg & (avg - 1)) != 0)
        return false;
    *params = {min, avg, max};
    return true;
}

bool read_chunk(std::string_view line, uint64_t expected_offset, const chunk_params &params,
                chunk *c)
{
    if (!read_number(line, &c->offset) || !take(line, " ") || !read_number(line, &c->length) ||
        !take(line, " ") || !is_sha256_hex(line))
        return false;
    c->sha256 = std::string(line);
    return c->offset == expected_offset && c->length > 0 && c->length <= params.max_size;
}

// The chunker line: its name, then its sizes. Nothing when the line names
// a chunker other than ours (its sizes may mean anything), else whether
// the sizes make sense.
const char *read_chunker(std::string_view line, chunk_params *params)
{
    constexpr const char *bad_sizes = "bad chunking sizes";
    // Before the chunker had a name, gear-v1 was the only one.
    if (take(line, "chunking "))
        return read_sizes(line, params) ? nullptr : bad_sizes;
    if (!take(line, "chunker "))
        return bad_sizes;
    const std::string_view name = line.substr(0, line.find(' '));
    if (name.empty())
        return bad_sizes;
    if (name != chunker_name)
        return unknown_chunker;
    line.remove_prefix(chunker_name.size());
    return take(line, " ") && read_sizes(line, params) ? nullptr : bad_sizes;
}

std::optional<chunk_index> refuse(const char **why, const char *fault)
{
    *why = fault;
    return std::nullopt;
}

}  // namespace

const char *const unknown_chunker = "an unknown chunker";

std::optional<chunk_index> index_file(int fd, const chunk_params &params)
{
    chunk_index index{params, 0, {}};
    bool read = chunk_stream(fd, params, [&](const chunk &c) {
        index.chunks.push_back(c);
        index.size += c.length;
        return true;
    });
    if (!read)
        return std::nullopt;
    return index;
}

std::string format_chunk_index(const chunk_index &index)
{
    std::string text(magic);
    text += "\nchunker " + std::string(chunker_name) + " " + std::to_string(index.params.min_size) + " " +
            std::to_string(index.params.avg_size) + " " + std::to_string(index.params.max_size) +
            "\nsize " + std::to_string(index.size) + "\n";
    for (const chunk &c : index.chunks)
        text += std::to_string(c.offset) + " " + std::to_string(c.length) + " " + c.sha256 + "\n";
    return text;
}

std::optional<chunk_index> read_chunk_index(std::string_view text, const char **why)
{
    std::string_view rest(text), line;
    chunk_index index{};
    if (!next_line(rest, &line) || line != magic)
        return refuse(why, "not a chunk index");
    if (!next_line(rest, &line))
        return refuse(why, "bad chunking sizes");
    if (const char *fault = read_chunker(line, &index.params))
        return refuse(why, fault);
    if (!next_line(rest, &line) || !take(line, "size ") || !read_number(line, &index.size) ||
        !line.empty() || index.size > largest_package)
        return refuse(why, "bad package size");
    uint64_t offset = 0;
    while (next_line(rest, &line)) {
        chunk c;
        if (offset >= index.size || !read_chunk(line, offset, index.params, &c))
            return refuse(why, "bad chunk line");
        offset += c.length;
        index.chunks.push_back(std::move(c));
    }
    if (!rest.empty() || offset != index.size)
        return refuse(why, "chunks do not cover the package");
    return index;
}
