/*
 * Runs the chunk indexers on in-memory packages: the bytes go into a scratch directory, a
 * read-only descriptor goes to the indexer, and the outcome comes back as an optional or a string.
 * missing_bytes works on finished chunk lists alone and touches no file.
 */
#include "chunks.h"

#include "temp_dir.h"

#include <fcntl.h>
#include <set>
#include <unistd.h>

std::optional<chunk_index> index_of(const std::string &bytes, const chunk_params &params)
{
    ScopedTempDir dir("chunks");
    write_file(dir / "package", bytes);
    int fd = open((dir / "package").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<chunk_index> index = index_file(fd, params);
    close(fd);
    return index;
}

std::string index_text(const std::string &bytes)
{
    std::optional<chunk_index> index = index_of(bytes);
    return index ? format_chunk_index(*index) : "";
}

std::string fine_index_of(const std::string &bytes, const chunk_index &top, std::string_view index_sha256,
                          const fine_layout &layout)
{
    ScopedTempDir dir("fine index");
    write_file(dir / "package", bytes);
    int fd = open((dir / "package").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string out;
    std::optional<std::vector<uint16_t>> counts = count_fine_chunks(fd, top, layout);
    // Without counts the && skips the writer. Pieces gathered before a failed write are dropped
    // below, so a caller gets a whole index or an empty string.
    const bool written = counts && write_fine_index(fd, top, *counts, index_sha256, layout, [&](std::string_view piece) {
        out += piece;
        return true;
    });
    close(fd);
    return written ? out : "";
}

uint64_t missing_bytes(const std::vector<chunk> &before, const std::vector<chunk> &after)
{
    std::set<std::string> have;
    for (const chunk &c : before)
        have.insert(c.sha256);
    uint64_t missing = 0;
    // A chunk listed twice in after counts twice: with A in before, A, B, B in after and B 10
    // bytes long, the result is 20.
    for (const chunk &c : after)
        missing += have.count(c.sha256) ? 0 : c.length;
    return missing;
}
