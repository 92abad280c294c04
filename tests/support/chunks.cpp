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

uint64_t missing_bytes(const std::vector<chunk> &before, const std::vector<chunk> &after)
{
    std::set<std::string> have;
    for (const chunk &c : before)
        have.insert(c.sha256);
    uint64_t missing = 0;
    for (const chunk &c : after)
        missing += have.count(c.sha256) ? 0 : c.length;
    return missing;
}
