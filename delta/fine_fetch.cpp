#include "delta/fine_fetch.h"

#include "common/console.h"
#include "common/fd_io.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "delta/fine_chunk_checker.h"
#include "format/compact_index.h"
#include "delta/step_times.h"
#include "delta/waited_transfer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

namespace {

// Threads that look up the fine sections, and that copy and check the fine
// level's chunks beside the fetch. Two check faster than a loopback fetch
// brings the bytes (one checks about 730 MB/s, the fetch brings about
// 900); more only take cores from the fetch and the whole file's hash.
size_t checking_threads()
{
    return std::thread::hardware_concurrency() >= 4 ? 2 : 1;
}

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

// The plan of the chunks `chunks` from their sections, which
// section(i) reads (nothing for one that is malformed, whose chunk is then
// fetched whole): each read and looked up in the base on a thread of a few,
// in slices of the chunks, then planned in order on one, as a repeated
// piece is copied from the first place it is fetched to.
template <typename Section>
fine_plan plan_sections(const std::vector<size_t> &chunks, const base_pieces &held, size_t remember,
                        Section section)
{
    std::vector<std::optional<std::vector<found_piece>>> found(chunks.size());
    auto look_up = [&](size_t first, size_t end) {
        for (size_t k = first; k < end; ++k) {
            if (std::optional<std::vector<fine_chunk>> pieces = section(chunks[k]))
                found[k] = look_up_fine_chunks(*pieces, held);
        }
    };
    {
        const size_t threads = std::max<size_t>(1, std::min(checking_threads(), chunks.size()));
        std::vector<std::future<void>> looking;
        for (size_t t = 1; t < threads; ++t)
            looking.push_back(std::async(std::launch::async, look_up, chunks.size() * t / threads,
                                         chunks.size() * (t + 1) / threads));
        look_up(0, chunks.size() / threads);
        for (std::future<void> &f : looking)
            f.get();
    }
    fine_holdings fetched;
    fetched.reserve(std::min(remembered_fetched, remember));
    fine_plan fine;
    for (size_t k = 0; k < chunks.size(); ++k) {
        if (found[k])
            plan_found_chunk(chunks[k], *found[k], &fetched, &fine);
        found[k].reset();
    }
    return fine;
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
    step_time sections_time("sections and cut");
    base_pieces held;
    fetched_parts parts;
    const uint64_t budget = settings.fine_level.base_budget;
    if (!fetch_while_cutting(
            expect, ranges, &parts,
            [&] { return hold_base_fine_chunks(base_fd, base, index, layout, budget, &held); }, progress,
            progress_data))
        return std::nullopt;
    sections_time.done();
    step_time planning("fine chunk plan");
    fine_plan fine = plan_sections(chunks, held, sections / fine_entry_size(layout), [&](size_t i) {
        const chunk &c = index.chunks[i];
        return read_fine_section(parts.at((*offsets)[i], (*offsets)[i + 1] - (*offsets)[i]), c.offset, c.length,
                                 layout);
    });
    if (fine.chunks.empty())
        return std::nullopt;
    return fine;
}

fetch_status assemble_fine(const char *url, int base_fd, part_writer &part, const chunk_index &index,
                           const fine_plan &fine, chunk_plan *plan, assembly_sha256 &hash,
                           range_progress_fn progress, void *progress_data)
{
    step_time fine_fetch("fine fetch");
    // The base's pieces are copied and each chunk checked as soon as its
    // last piece is in, while the rest still come.
    fine_chunk_checker checker(base_fd, part, index, fine, hash, checking_threads());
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
    fine_fetch.done();
    if (fetched.status == fetch_status::abandoned)
        return fetch_status::abandoned;
    step_time tail("fine check tail");
    if (refused)
        console_printf("the server's answer would write over bytes already checked: "
                       "the chunks it left are fetched whole.\n");
    const fine_chunk_checker::outcome checked = checker.finish();
    for (size_t i : checked.passed)
        plan->from[i] = chunk_source::part;
    plan_ranges(index, plan);
    return checked.copied ? fetched.status : fetch_status::failed;
}

std::optional<fine_plan> plan_compact_fine_level(const package_facts &expect,
                                                 const std::vector<uint16_t> &counts, const chunk_index &index,
                                                 const chunk_plan &plan, int base_fd, const chunk_index &base,
                                                 range_progress_fn progress, void *progress_data)
{
    if (!expect.compact_sections_url[0] || counts.size() != index.chunks.size())
        return std::nullopt;
    const std::vector<uint64_t> offsets = compact_section_offsets(counts);
    // The sections come as the fine index's do, from a file of their own
    // whose length the counts give.
    package_facts sections = expect;
    strcpy(sections.fine_index_url, expect.compact_sections_url);
    sections.fine_index_size = static_cast<long long>(offsets.back());
    const std::vector<size_t> chunks = chunks_to_cut(index, plan, offsets);
    std::vector<byte_range> ranges;
    for (size_t i : chunks)
        add_range(&ranges, offsets[i], offsets[i + 1] - offsets[i]);
    if (ranges.empty())
        return std::nullopt;
    step_time sections_time("sections and cut");
    base_pieces held;
    fetched_parts parts;
    const uint64_t budget = settings.fine_level.base_budget;
    if (!fetch_while_cutting(
            sections, ranges, &parts,
            [&] { return hold_base_fine_chunks(base_fd, base, index, compact_fine_layout, budget, &held); },
            progress, progress_data))
        return std::nullopt;
    sections_time.done();
    step_time planning("fine chunk plan");
    fine_plan fine = plan_sections(chunks, held, 0, [&](size_t i) {
        const chunk &c = index.chunks[i];
        return read_compact_section(parts.at(offsets[i], offsets[i + 1] - offsets[i]), c.offset, c.length);
    });
    if (fine.chunks.empty())
        return std::nullopt;
    return fine;
}
