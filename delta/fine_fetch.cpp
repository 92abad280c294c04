#include "delta/fine_fetch.h"

#include "common/console.h"
#include "common/fd_io.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "delta/fine_chunk_checker.h"
#include "delta/waited_transfer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string_view>

namespace {

// The parts of the fine index fetched, each where it lies in the file.
struct fetched_parts {
    std::vector<byte_range> ranges;
    std::vector<std::string> bytes;

    // The bytes at [offset, offset + length), which one range holds.
    std::string_view at(uint64_t offset, uint64_t length) const
    {
        auto after = std::upper_bound(ranges.begin(), ranges.end(), offset,
                                      [](uint64_t o, const byte_range &r) { return o < r.offset; });
        if (after == ranges.begin())
            return {};
        const size_t i = static_cast<size_t>(after - ranges.begin()) - 1;
        const byte_range &r = ranges[i];
        if (offset + length > r.offset + r.length)
            return {};
        return std::string_view(bytes[i]).substr(offset - r.offset, length);
    }
};

void add_range(std::vector<byte_range> *ranges, uint64_t offset, uint64_t length)
{
    if (!ranges->empty() && ranges->back().offset + ranges->back().length == offset)
        ranges->back().length += length;
    else
        ranges->push_back({offset, length});
}

// The parts `ranges` of the fine index, asked for in one go, within the
// time their length allows. One too slow to wait for costs the chunks
// fetched whole, and a line says why the download is larger than it could
// be.
bool fetch_sections(const package_facts &expect, const std::vector<byte_range> &ranges,
                    fetched_parts *parts, window_word *word)
{
    parts->ranges = ranges;
    uint64_t length = 0;
    for (const byte_range &r : ranges) {
        parts->bytes.emplace_back(r.length, '\0');
        length += r.length;
    }
    waited_transfer waited(word, length);
    fetch_result result = fetch_ranges(
        expect.fine_index_url, ranges, static_cast<uint64_t>(expect.fine_index_size),
        [parts](size_t range, uint64_t at, const char *data, size_t size) {
            std::string &b = parts->bytes[range];
            if (at > b.size() || size > b.size() - at)
                return false;
            memcpy(b.data() + at, data, size);
            return true;
        },
        waited_transfer_progress, &waited);
    if (waited.late())
        console_printf("the fine index took over %lld s: the chunks are fetched whole.\n", waited.seconds());
    else if (result.stalled)
        console_printf("the fine index came at under 1 byte/s for %ld s: the chunks are fetched whole.\n",
                       settings.limits.package_stall_seconds);
    return result.status == fetch_status::done;
}

// The sections fetched while `cut` cuts the base, each on a thread of its
// own so that neither waits for the other, and the window looked after
// meanwhile. False when either fails or the window asks to stop.
bool fetch_while_cutting(const package_facts &expect, const std::vector<byte_range> &ranges,
                         fetched_parts *parts, const std::function<bool()> &cut, range_progress_fn progress,
                         void *progress_data)
{
    window_word word;
    std::future<bool> cutting = std::async(std::launch::async, cut);
    std::future<bool> came =
        std::async(std::launch::async, fetch_sections, std::cref(expect), std::cref(ranges), parts, &word);
    const bool stayed = wait_looking_after_window(came, word, progress, progress_data) &&
                        wait_looking_after_window(cutting, word, progress, progress_data);
    // Both threads end before what they fill goes, whatever the window said.
    const bool fetched = came.get();
    const bool held = cutting.get();
    return stayed && fetched && held;
}

// The chunks to fetch whose sections are asked for, in order: all of them
// while their sections fit settings.fine_level, else those nearest to a
// chunk the base holds first. A long run of new bytes seldom holds old pieces
// inside; its ends, where an edit begins and ends, nearly always do.
std::vector<size_t> chunks_to_cut(const chunk_index &index, const chunk_plan &plan,
                                  const std::vector<uint64_t> &offsets)
{
    const size_t n = index.chunks.size();
    std::vector<size_t> distance(n, SIZE_MAX);
    size_t since = SIZE_MAX;
    for (size_t i = 0; i < n; ++i) {
        since = plan.from[i] == chunk_source::fetch ? (since == SIZE_MAX ? since : since + 1) : 0;
        distance[i] = since;
    }
    since = SIZE_MAX;
    for (size_t i = n; i-- > 0;) {
        since = plan.from[i] == chunk_source::fetch ? (since == SIZE_MAX ? since : since + 1) : 0;
        distance[i] = std::min(distance[i], since);
    }
    std::vector<size_t> candidates;
    for (size_t i = 0; i < n; ++i) {
        if (plan.from[i] == chunk_source::fetch)
            candidates.push_back(i);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](size_t a, size_t b) { return distance[a] < distance[b]; });
    std::vector<size_t> chosen;
    uint64_t sections = 0;
    for (size_t i : candidates) {
        const uint64_t section = offsets[i + 1] - offsets[i];
        if (sections + section > settings.fine_level.largest_sections)
            break;
        sections += section;
        chosen.push_back(i);
    }
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

}  // namespace

std::string fetch_fine_prefix(const package_facts &expect, window_word *word)
{
    if (!expect.fine_index_url[0] || expect.fine_index_size <= 0 || expect.index_size <= 0)
        return "";
    const uint64_t size = static_cast<uint64_t>(expect.fine_index_size);
    const uint64_t length = std::min(fine_prefix_bound(static_cast<uint64_t>(expect.index_size)), size);
    if (length > settings.fine_level.largest_sections)
        return "";
    fetched_parts parts;
    if (!fetch_sections(expect, {{0, length}}, &parts, word))
        return "";
    return std::move(parts.bytes[0]);
}

std::optional<fine_plan> plan_fine_level(const package_facts &expect, std::string_view prefix,
                                         const chunk_index &index, const chunk_plan &plan,
                                         int base_fd, const chunk_index &base, range_progress_fn progress,
                                         void *progress_data)
{
    const fine_layout &layout = default_fine_layout;
    const uint64_t table_end = fine_sections_start(index);
    const char *why = "";
    if (prefix.size() < table_end || !expect.index_sha256[0] ||
        !read_fine_header(prefix.substr(0, fine_header_size), layout, expect.index_sha256, &why))
        return std::nullopt;
    const std::optional<std::vector<uint64_t>> offsets =
        read_fine_table(prefix.substr(fine_header_size, table_end - fine_header_size), index, layout);
    // Another length is the fine index of another package.
    if (!offsets || offsets->back() != static_cast<uint64_t>(expect.fine_index_size))
        return std::nullopt;
    const std::vector<size_t> chunks = chunks_to_cut(index, plan, *offsets);
    std::vector<byte_range> ranges;
    uint64_t sections = 0;
    for (size_t i : chunks) {
        sections += (*offsets)[i + 1] - (*offsets)[i];
        add_range(&ranges, (*offsets)[i], (*offsets)[i + 1] - (*offsets)[i]);
    }
    if (ranges.empty())
        return std::nullopt;
    base_pieces held;
    fetched_parts parts;
    const uint64_t budget = settings.fine_level.base_budget;
    if (!fetch_while_cutting(
            expect, ranges, &parts,
            [&] { return hold_base_fine_chunks(base_fd, base, index, layout, budget, &held); }, progress,
            progress_data))
        return std::nullopt;
    fine_holdings fetched;
    fetched.reserve(std::min<size_t>(remembered_fetched, sections / fine_entry_size(layout)));
    fine_plan fine;
    for (size_t i : chunks) {
        const chunk &c = index.chunks[i];
        // A malformed section costs its chunk fetched whole, no more.
        auto chunks = read_fine_section(parts.at((*offsets)[i], (*offsets)[i + 1] - (*offsets)[i]), c.offset,
                                        c.length, layout);
        if (chunks)
            plan_fine_chunk(i, *chunks, held, &fetched, &fine);
    }
    if (fine.chunks.empty())
        return std::nullopt;
    return fine;
}

namespace {

bool copy_fine(int base_fd, part_writer &part, const fine_plan &fine, bool from_part)
{
    for (const fine_copy &c : fine.copies) {
        if (c.from_part == from_part &&
            part.copy(from_part ? part.fd() : base_fd, c.from, c.to, c.length) != part_writer::written::done)
            return false;
    }
    return true;
}

// Threads that check what is left to check once the fetch has ended: the
// whole file's hash follows them in order, so several keep ahead of it.
constexpr size_t checking_threads = 4;

// Checks the chunks `chunks`, assembled from fine chunks, against the index
// and tells the hash of each one that passes; returns those.
std::vector<size_t> check_chunks(part_writer &part, const chunk_index &index, const std::vector<size_t> &chunks,
                                 assembly_sha256 &hash)
{
    // Each thread takes every checking_threads-th chunk, so that together
    // they go through the file from its start, as its hash does.
    auto check = [&](size_t first, std::vector<size_t> *passed) {
        std::string bytes;
        for (size_t k = first; k < chunks.size(); k += checking_threads) {
            if (!accept_checked_chunk(part, index.chunks[chunks[k]], bytes))
                continue;
            passed->push_back(chunks[k]);
            hash.written(chunks[k]);
        }
    };
    std::vector<std::vector<size_t>> shares(checking_threads);
    std::vector<std::future<void>> checking;
    for (size_t t = 1; t < checking_threads; ++t)
        checking.push_back(std::async(std::launch::async, check, t, &shares[t]));
    check(0, &shares[0]);
    for (std::future<void> &f : checking)
        f.get();
    std::vector<size_t> passed;
    for (const std::vector<size_t> &share : shares)
        passed.insert(passed.end(), share.begin(), share.end());
    return passed;
}

}  // namespace

fetch_status assemble_fine(const char *url, int base_fd, part_writer &part, const chunk_index &index,
                           const fine_plan &fine, chunk_plan *plan, assembly_sha256 &hash,
                           range_progress_fn progress, void *progress_data)
{
    if (!copy_fine(base_fd, part, fine, false))
        return fetch_status::failed;
    // Each chunk is checked as soon as its last piece is in.
    fine_chunk_checker checker(part, index, fine, hash);
    // Of each range, the bytes taken so far: a range sent again, or twice in
    // one answer, is taken only past them, so no byte is written twice.
    std::vector<uint64_t> taken(fine.ranges.size());
    bool refused = false;
    fetch_result fetched = fetch_ranges(
        url, fine.ranges, index.size,
        [&](size_t range, uint64_t at, const char *data, size_t size) {
            const uint64_t from = std::max(at, taken[range]);
            if (at + size <= from)
                return true;
            const size_t skip = static_cast<size_t>(from - at);
            const part_writer::written w = part.write(data + skip, size - skip, fine.ranges[range].offset + from);
            refused = w == part_writer::written::refused;
            if (w != part_writer::written::done)
                return false;
            taken[range] = at + size;
            checker.arrived(range, from, size - skip);
            return true;
        },
        progress, progress_data);
    fine_chunk_checker::outcome early = checker.finish();
    if (fetched.status == fetch_status::abandoned)
        return fetch_status::abandoned;
    if (refused)
        console_printf("the server's answer would write over bytes already checked: "
                       "the chunks it left are fetched whole.\n");
    // Whatever came is checked: a fault above costs only the chunks it left.
    const bool copied = copy_fine(base_fd, part, fine, true);
    std::vector<size_t> passed = check_chunks(part, index, early.unchecked, hash);
    passed.insert(passed.end(), early.passed.begin(), early.passed.end());
    for (size_t i : passed)
        plan->from[i] = chunk_source::part;
    plan_ranges(index, plan);
    return copied ? fetched.status : fetch_status::failed;
}
