#include "delta/chunk_plan.h"

#include <string_view>
#include <unordered_map>

chunk_plan plan_chunks(const chunk_index &index, const chunk_index &base)
{
    // A chunk that recurs in the base is copied from its first place.
    std::unordered_map<std::string_view, const chunk *> held;
    for (const chunk &c : base.chunks)
        held.emplace(c.sha256, &c);
    chunk_plan plan;
    plan.from.assign(index.chunks.size(), chunk_source::fetch);
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        auto found = held.find(index.chunks[i].sha256);
        if (found == held.end() || found->second->length != index.chunks[i].length)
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
