/*
 * Works out which fine pieces of a package's chunks can be copied and which have to be fetched.
 * hold_base_fine_chunks comes first: it cuts and hashes the base's changed chunks on several
 * threads and leaves a sorted table of keys. Each wanted chunk is looked up in that table, and
 * plan_found_chunk turns the results into copies and ranges, joining neighbours as it appends.
 * Lookups only read the table, but planning changes the plan and the map of fetched pieces, so it
 * has to go one chunk at a time.
 */
#include "delta/fine_plan.h"

#include "common/fd_io.h"
#include "delta/chunk_plan.h"

#include <algorithm>
#include <future>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace {

// Ranges this close are fetched as one: a part of a multipart answer costs
// about this much in headers, so the bytes between cost no more.
constexpr uint64_t merge_gap = 96;

// Looks only at the last range, so offsets have to come in ascending order. With 1000 to 1500
// planned, 600 bytes at 1550 lie 50 past the end, and the range grows to 1150 bytes, gap included.
void add_range(fine_plan *plan, uint64_t offset, uint64_t length)
{
    if (!plan->ranges.empty()) {
        byte_range &last = plan->ranges.back();
        const uint64_t end = last.offset + last.length;
        // The test against end comes first because the subtraction after it is unsigned and would
        // wrap.
        if (offset >= end && offset - end <= merge_gap && offset + length - last.offset <= longest_range) {
            last.length = offset + length - last.offset;
            return;
        }
    }
    plan->ranges.push_back({offset, length});
}

// Pieces that follow each other in the base and in the package are copied
// as one.
void add_copy(fine_plan *plan, const fine_copy &copy)
{
    if (!plan->copies.empty()) {
        fine_copy &last = plan->copies.back();
        if (last.from_part == copy.from_part && last.to + last.length == copy.to &&
            last.from + last.length == copy.from && last.length + copy.length <= longest_range) {
            last.length += copy.length;
            return;
        }
    }
    plan->copies.push_back(copy);
}

}  // namespace

// The length fills the top 16 bits and up to six hash bytes the lower 48. Hashes that differ only
// after the sixth byte share a key, so a match is likely but not proven, and the assembled chunk
// still needs its full check.
uint64_t fine_key(std::string_view hash, uint32_t length)
{
    uint64_t key = static_cast<uint64_t>(length & 0xffff) << 48;
    for (size_t i = 0; i < hash.size() && i < 6; ++i)
        key |= static_cast<uint64_t>(static_cast<unsigned char>(hash[i])) << (8 * i);
    return key;
}

namespace {

// Threads that cut the base, each a share of its changed chunks: as many
// as keep the cut shorter than the sections' fetch beside it, leaving cores
// to the rest of the machine.
size_t cutting_threads()
{
    // hardware_concurrency may answer 0 when it does not know, which the lower bound turns into 2;
    // 6 gives 3, and 16 or more gives 8.
    return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
}

using held_piece = std::pair<uint64_t, uint64_t>;  // fine_key, offset in the base

// Cuts the base's chunks `chunks` into fine chunks, in order.
bool cut_base_chunks(int base_fd, const std::vector<const chunk *> &chunks, const fine_layout &layout,
                     std::vector<held_piece> *pieces)
{
    // One buffer per call, and reads at explicit offsets, let several threads run this on the same
    // descriptor, provided each has its own `pieces`.
    std::string bytes;
    bool hashed = true;
    for (const chunk *c : chunks) {
        bytes.resize(c->length);
        if (!pread_all(base_fd, bytes.data(), bytes.size(), c->offset))
            return false;
        cut_fine_chunks(bytes, layout, [&](size_t at, size_t length) {
            std::string hash = fine_hash(std::string_view(bytes).substr(at, length), layout);
            hashed = hashed && !hash.empty();
            pieces->emplace_back(fine_key(hash, static_cast<uint32_t>(length)), c->offset + at);
        });
    }
    return hashed;
}

}  // namespace

bool hold_base_fine_chunks(int base_fd, const chunk_index &base, const chunk_index &package,
                           const fine_layout &layout, uint64_t budget, base_pieces *held)
{
    // The package's digests may be shorter than the base's, so the base's are cut to that length
    // before they are compared. For an empty package `kept` is empty too, and nothing counts as
    // kept.
    const size_t digits = package.chunks.empty() ? 0 : package.chunks.front().sha256.size();
    std::unordered_set<std::string_view> kept;
    for (const chunk &c : package.chunks)
        kept.insert(c.sha256);
    std::vector<const chunk *> changed;
    uint64_t spent = 0;
    // A chunk that would overrun the budget is passed over, not the end of the search: with a
    // budget of 100, lengths 60, 50 and 30 take the first and the third.
    for (const chunk &c : base.chunks) {
        if (kept.contains(std::string_view(c.sha256).substr(0, digits)) || spent + c.length > budget)
            continue;
        spent += c.length;
        changed.push_back(&c);
    }
    // Shares of about equal bytes, each cut on a thread of its own.
    const size_t threads = cutting_threads();
    std::vector<std::vector<const chunk *>> shares(threads);
    uint64_t taken = 0;
    for (const chunk *c : changed) {
        // Share numbers never fall as `taken` grows, so the shares joined in turn keep the base's
        // order. With 4 threads and lengths 40, 40 and 20, the chunks go to shares 0, 1 and 3. The
        // bounds cover chunks of length zero, which could otherwise divide by zero or land past
        // the last share.
        shares[std::min<uint64_t>(threads - 1, taken * threads / std::max<uint64_t>(spent, 1))]
            .push_back(c);
        taken += c->length;
    }
    // Sized once and not resized while threads write through pointers to its elements. Declared
    // before the futures, so that it outlives them if an exception unwinds.
    std::vector<std::vector<held_piece>> pieces(threads);
    std::vector<std::future<bool>> cutting;
    for (size_t i = 1; i < threads; ++i)
        cutting.push_back(std::async(std::launch::async, cut_base_chunks, base_fd, std::cref(shares[i]),
                                     std::cref(layout), &pieces[i]));
    bool cut = cut_base_chunks(base_fd, shares[0], layout, &pieces[0]);
    // get() stands on the left so that it is called for each future, even after one share has
    // failed.
    for (std::future<bool> &f : cutting)
        cut = f.get() && cut;
    if (!cut)
        return false;
    size_t count = 0;
    for (const std::vector<held_piece> &share : pieces)
        count += share.size();
    std::vector<held_piece> all;
    all.reserve(count);
    // In the base's order, so that the first of equal pieces is the one held.
    for (std::vector<held_piece> &share : pieces) {
        all.insert(all.end(), share.begin(), share.end());
        // Swapping with an empty vector frees each share once copied, which keeps the peak of
        // memory down.
        std::vector<held_piece>().swap(share);
    }
    *held = base_pieces(std::move(all));
    return true;
}

base_pieces::base_pieces(std::vector<piece> pieces) : pieces_(std::move(pieces))
{
    // The sort has to be stable, as unique keeps the first of equal keys: (7, 100), (3, 500), (7,
    // 900) become (3, 500), (7, 100).
    std::stable_sort(pieces_.begin(), pieces_.end(),
                     [](const piece &a, const piece &b) { return a.first < b.first; });
    pieces_.erase(std::unique(pieces_.begin(), pieces_.end(),
                              [](const piece &a, const piece &b) { return a.first == b.first; }),
                  pieces_.end());
    pieces_.shrink_to_fit();
}

std::optional<uint64_t> base_pieces::find(uint64_t key) const
{
    auto at = std::lower_bound(pieces_.begin(), pieces_.end(), key,
                               [](const piece &p, uint64_t k) { return p.first < k; });
    // lower_bound stops at the first key not below the one sought, which may be a larger one.
    if (at == pieces_.end() || at->first != key)
        return std::nullopt;
    return at->second;
}

std::vector<found_piece> look_up_fine_chunks(const std::vector<fine_chunk> &fine, const base_pieces &base)
{
    std::vector<found_piece> found;
    found.reserve(fine.size());
    for (const fine_chunk &f : fine) {
        const uint64_t key = fine_key(f.hash, f.length);
        const std::optional<uint64_t> at = base.find(key);
        // An offset of 0 is also a real place in the base, so `held` alone tells whether base_at
        // means anything.
        found.push_back({f.offset, key, at.value_or(0), f.length, at.has_value()});
    }
    return found;
}

void plan_found_chunk(size_t chunk, const std::vector<found_piece> &found, fine_holdings *fetched,
                      fine_plan *plan)
{
    plan->chunks.push_back(chunk);
    for (const found_piece &f : found) {
        if (f.held) {
            add_copy(plan, {f.offset, f.base_at, f.length, false});
        } else if (auto earlier = fetched->find(f.key); earlier != fetched->end()) {
            add_copy(plan, {f.offset, earlier->second, f.length, true});
        } else {
            // Only pieces that get a range are remembered, so a copy from the part reads fetched
            // bytes, not the result of another copy. When the map is full the piece is still
            // fetched.
            if (fetched->size() < remembered_fetched)
                fetched->emplace(f.key, f.offset);
            add_range(plan, f.offset, f.length);
        }
    }
}

void plan_fine_chunk(size_t chunk, const std::vector<fine_chunk> &fine, const base_pieces &base,
                     fine_holdings *fetched, fine_plan *plan)
{
    plan_found_chunk(chunk, look_up_fine_chunks(fine, base), fetched, plan);
}

// Counts the gaps that add_range took in as well, so the sum can exceed the lengths of the missing
// pieces.
uint64_t fine_fetch_bytes(const fine_plan &plan)
{
    uint64_t bytes = 0;
    for (const byte_range &r : plan.ranges)
        bytes += r.length;
    return bytes;
}
