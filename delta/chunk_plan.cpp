#include "delta/chunk_plan.h"

#include "format/compact_index.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

chunk_plan plan_chunks(const chunk_index &index, const chunk_index &base)
{
    // A chunk that recurs in the base is copied from its first place. A
    // compact index names chunks by the first digits of their hashes.
    const size_t digits = index.chunks.empty() ? 0 : index.chunks.front().sha256.size();
    std::unordered_map<std::string_view, const chunk *> held;
    for (const chunk &c : base.chunks)
        held.emplace(std::string_view(c.sha256).substr(0, digits), &c);
    chunk_plan plan;
    plan.from.assign(index.chunks.size(), chunk_source::fetch);
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        auto found = held.find(index.chunks[i].sha256);
        if (found == held.end() || found->second->length != index.chunks[i].length ||
            !chunk_hash_matches(found->second->sha256, index.chunks[i].sha256))
            continue;
        plan.copies.push_back({i, found->second->offset});
        plan.from[i] = chunk_source::base;
    }
    plan_ranges(index, &plan);
    return plan;
}

void plan_ranges(const chunk_index &index, chunk_plan *plan)
{
    plan->ranges.clear();
    plan->first_chunk.clear();
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        const chunk &c = index.chunks[i];
        if (plan->from[i] != chunk_source::fetch)
            continue;
        byte_range *last = plan->ranges.empty() ? nullptr : &plan->ranges.back();
        if (last && last->offset + last->length == c.offset && last->length + c.length <= longest_range) {
            last->length += c.length;
            continue;
        }
        plan->ranges.push_back({c.offset, c.length});
        plan->first_chunk.push_back(i);
    }
}

uint64_t bytes_to_fetch(const chunk_index &index, const chunk_plan &plan)
{
    uint64_t bytes = 0;
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        if (plan.from[i] == chunk_source::fetch)
            bytes += index.chunks[i].length;
    }
    return bytes;
}

bool whole_download_sooner(uint64_t size, uint64_t fetch, const line_rate &rate)
{
    const bool at_once = rate.seconds <= 0;
    if (fetch == 0 || fetch > size || (!at_once && rate.all < least_rate_bytes) ||
        (at_once && (rate.all < least_at_once_bytes || rate.first_wait > longest_first_wait)))
        return false;
    const double per_second =
        at_once ? whole_download_rate : std::min(whole_download_rate, static_cast<double>(rate.bytes) / rate.seconds);
    // Seconds the differential download saves in moving, against what its
    // fine level costs. Worked example: plain gzip fetches 94 % of its
    // chunks, which its fine level brings down to 75 % at least, so the
    // whole package is sooner above 26 % of 1 GiB/s, about 283 MB/s; a tar
    // that fetches 1.2 % only above 88 GB/s.
    const double moved = (1 - fine_level_saves) * static_cast<double>(fetch);
    const double saved = (static_cast<double>(size) - moved) / per_second;
    return saved < static_cast<double>(fetch) / fine_level_rate;
}
