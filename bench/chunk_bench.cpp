// Measures what a differential upgrade from OLD to NEW would cost under
// several chunk sizes: the new release's index, and the bytes of its chunks
// that the old release lacks, merged into ranges as the download asks for
// them. Also the time to chunk (and hash) the new release.
//
//   chunk_bench OLD NEW [MIN/AVG/MAX ...]     sizes in KiB, e.g. 16/64/256
//   chunk_bench OLD NEW --write-index FILE    NEW's index, default chunking,
//                                             and its fine index as FILE's
//                                             name with .fine for .index,
//                                             and its compact index and
//                                             sections with .cindex and
//                                             .csections
//
// Without sizes it tries the default chunking. One line per chunking:
//   chunking=16384/65536/262144 chunks=N index_bytes=N fetch_bytes=N ranges=N
//   package_bytes=N chunk_seconds=S
#include "common/fd_io.h"
#include "common/sha256.h"
#include "format/chunk_index.h"
#include "format/chunker.h"
#include "format/compact_index.h"
#include "format/fine_index.h"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

bool parse_params(const char *text, chunk_params &params)
{
    unsigned long min = 0, avg = 0, max = 0;
    char end = 0;
    if (sscanf(text, "%lu/%lu/%lu%c", &min, &avg, &max, &end) != 3 || min == 0 || avg <= min ||
        max <= avg || (avg & (avg - 1)) != 0)
        return false;
    params = {min * 1024, avg * 1024, max * 1024};
    return true;
}

// The chunks of the file at path, and the seconds chunking it took.
bool chunk_file(const char *path, const chunk_params &params, std::vector<chunk> &chunks,
                double &seconds)
{
    fd_owner fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) {
        perror(path);
        return false;
    }
    auto start = std::chrono::steady_clock::now();
    bool ok = chunk_stream(fd.get(), params, [&](const chunk &c) {
        chunks.push_back(c);
        return true;
    });
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok)
        fprintf(stderr, "chunk_bench: cannot read %s\n", path);
    return ok;
}

// The compact index and its sections beside the index at index_path, as
// the publisher writes them: ".cindex" and ".csections" for ".index".
bool write_compact(const char *package, const chunk_index &index, const std::vector<uint16_t> &counts,
                   const std::string &index_path)
{
    std::string stem = index_path;
    if (stem.ends_with(".index"))
        stem.resize(stem.size() - 6);
    const std::string compact = format_compact_index(index, counts);
    fd_owner in(open(package, O_RDONLY | O_CLOEXEC));
    fd_owner head(open((stem + ".cindex").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    fd_owner sections(open((stem + ".csections").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    bool ok = in.is_open() && head.is_open() && sections.is_open() &&
              write_all(head.get(), compact.data(), compact.size()) &&
              write_compact_sections(in.get(), index, counts, [&](std::string_view piece) {
                  return write_all(sections.get(), piece.data(), piece.size());
              });
    ok = head.is_open() && head.close() && sections.is_open() && sections.close() && ok;
    if (!ok)
        perror((stem + ".cindex").c_str());
    return ok;
}

// The fine index beside the index at index_path, as the publisher writes
// it: the same name with ".fine" for ".index".
bool write_fine(const char *package, const chunk_index &index, const std::string &index_sha256,
                const std::string &index_path)
{
    std::string fine_path = index_path;
    if (fine_path.ends_with(".index"))
        fine_path.resize(fine_path.size() - 6);
    fine_path += ".fine";
    fd_owner in(open(package, O_RDONLY | O_CLOEXEC));
    fd_owner out(open(fine_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::optional<std::vector<uint16_t>> counts =
        in.is_open() ? count_fine_chunks(in.get(), index, default_fine_layout) : std::nullopt;
    bool ok = counts && out.is_open() &&
              write_fine_index(in.get(), index, *counts, index_sha256, default_fine_layout,
                               [&](std::string_view piece) { return write_all(out.get(), piece.data(), piece.size()); });
    ok = out.is_open() && out.close() && ok;
    if (!ok)
        perror(fine_path.c_str());
    return ok && write_compact(package, index, *counts, index_path);
}

bool write_index(const char *package, const char *path)
{
    std::vector<chunk> chunks;
    double seconds = 0;
    if (!chunk_file(package, default_chunk_params, chunks, seconds))
        return false;
    uint64_t size = chunks.empty() ? 0 : chunks.back().offset + chunks.back().length;
    const chunk_index index = {default_chunk_params, size, chunks};
    const std::string text = format_chunk_index(index);
    FILE *f = fopen(path, "wb");
    bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f && fclose(f) != 0)
        ok = false;
    if (!ok)
        perror(path);
    return ok && write_fine(package, index, sha256_hex(text), path);
}

bool measure(const char *old_path, const char *new_path, const chunk_params &params)
{
    std::vector<chunk> old_chunks, new_chunks;
    double old_seconds = 0, new_seconds = 0;
    if (!chunk_file(old_path, params, old_chunks, old_seconds) ||
        !chunk_file(new_path, params, new_chunks, new_seconds))
        return false;
    std::unordered_set<std::string> have;
    for (const chunk &c : old_chunks)
        have.insert(c.sha256);
    // Missing chunks next to each other make one range.
    uint64_t fetch = 0, ranges = 0, range_end = UINT64_MAX, size = 0;
    for (const chunk &c : new_chunks) {
        size += c.length;
        if (have.count(c.sha256))
            continue;
        fetch += c.length;
        if (c.offset != range_end)
            ++ranges;
        range_end = c.offset + c.length;
    }
    chunk_index index{params, size, new_chunks};
    printf("chunking=%zu/%zu/%zu chunks=%zu index_bytes=%zu fetch_bytes=%llu ranges=%llu "
           "package_bytes=%llu chunk_seconds=%.3f\n",
           params.min_size, params.avg_size, params.max_size, new_chunks.size(),
           format_chunk_index(index).size(), static_cast<unsigned long long>(fetch),
           static_cast<unsigned long long>(ranges), static_cast<unsigned long long>(size),
           new_seconds);
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: chunk_bench OLD NEW [MIN/AVG/MAX ...] (KiB)\n");
        return 2;
    }
    if (argc == 5 && strcmp(argv[3], "--write-index") == 0)
        return write_index(argv[2], argv[4]) ? 0 : 1;
    std::vector<chunk_params> choices;
    for (int i = 3; i < argc; ++i) {
        chunk_params params{};
        if (!parse_params(argv[i], params)) {
            fprintf(stderr, "chunk_bench: %s is not MIN/AVG/MAX in KiB with AVG a power of two\n",
                    argv[i]);
            return 2;
        }
        choices.push_back(params);
    }
    if (choices.empty())
        choices.push_back(default_chunk_params);
    for (const chunk_params &params : choices)
        if (!measure(argv[1], argv[2], params))
            return 1;
    return 0;
}
