#include "delta/fine_plan.h"

#include "common/fd_io.h"
#include "delta/differential_plan.h"

#include <string_view>
#include <unordered_set>

namespace {

// Ranges this close are fetched as one: a part of a multipart answer costs
// about this much in headers, so the bytes between cost no more.
constexpr uint64_t merge_gap = 96;

void add_range(fine_plan *plan, uint64_t offset, uint64_t length)
{
    if (!plan->ranges.empty()) {
        byte_range &last = plan->ranges.back();
        const uint64_t end = last.offset + last.length;
        if (offset >= end && offset - end <= merge_gap && offset + length - last.offset <= longest_range) {
            last.length = offset + length - last.offset;
            return;
        }
    }
    plan->ranges.push_back({offset, length});
}

}  // namespace

std::string fine_key(std::string_view hash, uint32_t length)
{
    std::string key(hash);
    key += static_cast<char>(length & 0xff);
    key += static_cast<char>((length >> 8) & 0xff);
    return key;
}

bool hold_base_fine_chunks(int base_fd, const chunk_index &base, const chunk_index &package,
                           const fine_layout &layout, uint64_t budget, fine_holdings *held)
{
    std::unordered_set<std::string_view> kept;
    for (const chunk &c : package.chunks)
        kept.insert(c.sha256);
    std::string bytes;
    uint64_t spent = 0;
    for (const chunk &c : base.chunks) {
        if (kept.contains(c.sha256) || spent + c.length > budget)
            continue;
        spent += c.length;
        bytes.resize(c.length);
        if (!pread_all(base_fd, bytes.data(), bytes.size(), c.offset))
            return false;
        bool hashed = true;
        cut_fine_chunks(bytes, layout, [&](size_t at, size_t length) {
            std::string hash = fine_hash(std::string_view(bytes).substr(at, length), layout);
            hashed = hashed && !hash.empty();
            held->emplace(fine_key(hash, static_cast<uint32_t>(length)), c.offset + at);
        });
        if (!hashed)
            return false;
    }
    return true;
}

void plan_fine_chunk(size_t chunk, const std::vector<fine_chunk> &fine, const fine_holdings &base,
                     fine_holdings *fetched, fine_plan *plan)
{
    plan->chunks.push_back(chunk);
    for (const fine_chunk &f : fine) {
        const std::string key = fine_key(f.hash, f.length);
        if (auto found = base.find(key); found != base.end()) {
            plan->copies.push_back({f.offset, found->second, f.length, false});
        } else if (auto earlier = fetched->find(key); earlier != fetched->end()) {
            plan->copies.push_back({f.offset, earlier->second, f.length, true});
        } else {
            fetched->emplace(key, f.offset);
            add_range(plan, f.offset, f.length);
        }
    }
}

uint64_t fine_fetch_bytes(const fine_plan &plan)
{
    uint64_t bytes = 0;
    for (const byte_range &r : plan.ranges)
        bytes += r.length;
    return bytes;
}
