// Measures what a differential upgrade from OLD to NEW moves with the fine
// level: the chunk index, the fine index's header and table and the sections of the
// chunks that OLD lacks, and the fine chunks fetched (planned as the updater
// plans them), per fine layout. With zstd, also what those fetched ranges
// would come to compressed one by one, and the whole changed chunks so.
//
//   fine_bench OLD NEW [MIN/AVG/MAX:HASH ...]     sizes in bytes, e.g. 1024/2048/8192:8
//
// One line per layout:
//   fine=1024/2048/8192:8 index_bytes=N top_fetch_bytes=N top_ranges=N
//   sections_bytes=N fine_fetch_bytes=N fine_ranges=N fine_index_bytes=N
//   total_bytes=N package_bytes=N [zstd_fine_bytes=N zstd_top_bytes=N]
//   plan_seconds=S
#include "common/fd_io.h"
#include "delta/chunk_plan.h"
#include "delta/fine_plan.h"
#include "format/chunk_index.h"
#include "format/fine_index.h"

#include <fcntl.h>
#ifdef FINE_BENCH_ZSTD
#include <zstd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool parse_layout(const char *text, fine_layout &layout)
{
    unsigned long min = 0, avg = 0, max = 0, hash = 0;
    char end = 0;
    if (sscanf(text, "%lu/%lu/%lu:%lu%c", &min, &avg, &max, &hash, &end) != 4 || min == 0 ||
        avg <= min || max <= avg || (avg & (avg - 1)) != 0 || max > 0xffff || hash < 4 || hash > 32)
        return false;
    layout = {{min, avg, max}, hash};
    return true;
}

std::optional<chunk_index> index_of(int fd)
{
    return index_file(fd, default_chunk_params);
}

// Bytes of the ranges compressed one by one at zstd's level 19 (0 without zstd).
uint64_t compressed(int fd, const std::vector<byte_range> &ranges)
{
    uint64_t total = 0;
#ifdef FINE_BENCH_ZSTD
    std::string bytes, out;
    for (const byte_range &r : ranges) {
        bytes.resize(r.length);
        if (!pread_all(fd, bytes.data(), bytes.size(), r.offset))
            return 0;
        out.resize(ZSTD_compressBound(bytes.size()));
        size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 19);
        total += ZSTD_isError(n) ? bytes.size() : std::min(n, bytes.size());
    }
#else
    (void)fd;
    (void)ranges;
#endif
    return total;
}

bool measure(int old_fd, int new_fd, const chunk_index &old_index, const chunk_index &new_index,
             const fine_layout &layout)
{
    auto start = std::chrono::steady_clock::now();
    chunk_plan top = plan_chunks(new_index, old_index);
    base_pieces held;
    fine_holdings fetched;
    // FINE_BENCH_WHOLE_BASE=1: every chunk of the base cut finer, not only
    // those the package lacks.
    const chunk_index none{};
    const bool whole = getenv("FINE_BENCH_WHOLE_BASE") != nullptr;
    if (!hold_base_fine_chunks(old_fd, old_index, whole ? none : new_index, layout, UINT64_MAX, &held))
        return false;
    fine_plan plan;
    uint64_t sections = 0, top_fetch = 0, fine_index = fine_sections_start(new_index);
    std::string bytes;
    for (size_t i = 0; i < new_index.chunks.size(); ++i) {
        const chunk &c = new_index.chunks[i];
        bytes.resize(c.length);
        if (!pread_all(new_fd, bytes.data(), bytes.size(), c.offset))
            return false;
        const std::string section = format_fine_section(bytes, layout);
        fine_index += section.size();
        if (top.from[i] != chunk_source::fetch)
            continue;
        top_fetch += c.length;
        sections += section.size();
        auto fine = read_fine_section(section, c.offset, c.length, layout);
        if (!fine)
            return false;
        plan_fine_chunk(i, *fine, held, &fetched, &plan);
    }
    // The header and the table come beside the chunk index, bounded by its
    // length.
    const uint64_t index_bytes = format_chunk_index(new_index).size();
    const uint64_t prefix = std::min(fine_prefix_bound(index_bytes), fine_index);
    sections += prefix;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t fine_fetch = fine_fetch_bytes(plan);
    printf("fine=%zu/%zu/%zu:%zu index_bytes=%llu top_fetch_bytes=%llu top_ranges=%zu "
           "sections_bytes=%llu fine_fetch_bytes=%llu fine_ranges=%zu fine_index_bytes=%llu "
           "total_bytes=%llu package_bytes=%llu",
           layout.params.min_size, layout.params.avg_size, layout.params.max_size, layout.hash_bytes,
           (unsigned long long)index_bytes, (unsigned long long)top_fetch, top.ranges.size(),
           (unsigned long long)sections, (unsigned long long)fine_fetch, plan.ranges.size(),
           (unsigned long long)fine_index, (unsigned long long)(index_bytes + sections + fine_fetch),
           (unsigned long long)new_index.size);
#ifdef FINE_BENCH_ZSTD
    printf(" zstd_fine_bytes=%llu zstd_top_bytes=%llu", (unsigned long long)compressed(new_fd, plan.ranges),
           (unsigned long long)compressed(new_fd, top.ranges));
#endif
    printf(" plan_seconds=%.3f\n", seconds);
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: fine_bench OLD NEW [MIN/AVG/MAX:HASH ...] (bytes)\n");
        return 2;
    }
    std::vector<fine_layout> layouts;
    for (int i = 3; i < argc; ++i) {
        fine_layout layout{};
        if (!parse_layout(argv[i], layout)) {
            fprintf(stderr, "fine_bench: %s is not MIN/AVG/MAX:HASH\n", argv[i]);
            return 2;
        }
        layouts.push_back(layout);
    }
    if (layouts.empty())
        layouts.push_back(default_fine_layout);
    fd_owner old_fd(open(argv[1], O_RDONLY | O_CLOEXEC)), new_fd(open(argv[2], O_RDONLY | O_CLOEXEC));
    std::optional<chunk_index> old_index = old_fd.is_open() ? index_of(old_fd.get()) : std::nullopt;
    std::optional<chunk_index> new_index = new_fd.is_open() ? index_of(new_fd.get()) : std::nullopt;
    if (!old_index || !new_index) {
        fprintf(stderr, "fine_bench: cannot read both packages\n");
        return 1;
    }
    for (const fine_layout &layout : layouts)
        if (!measure(old_fd.get(), new_fd.get(), *old_index, *new_index, layout))
            return 1;
    return 0;
}
