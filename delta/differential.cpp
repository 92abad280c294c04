// A differential download in its steps: fetch the package's index, plan
// from it and the base's which chunks to copy and which to fetch, open (or
// take up again) the part, copy and fetch into it at once, wait for its
// hash, and give it the package's name as every download's finish does.
#include "delta/differential.h"

#include "common/console.h"
#include "common/fd_io.h"
#include "common/sha256.h"
#include "delta/assembly_hash.h"
#include "delta/base.h"
#include "delta/base_index.h"
#include "delta/chunk_copier.h"
#include "delta/chunk_index_fetch.h"
#include "delta/chunk_plan.h"
#include "delta/chunk_sink.h"
#include "delta/fine_chunk_checker.h"
#include "delta/fine_fetch.h"
#include "delta/step_times.h"
#include "delta/waited_transfer.h"
#include "download/finish.h"
#include "download/part_file.h"
#include "files/disk_reserve.h"
#include "files/durable.h"
#include "files/own_file.h"
#include "files/working_files.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <unistd.h>


void (*step_timer)(const char *step, double seconds) = nullptr;

namespace {

// How the end of an assembly waits between two looks at the window.
constexpr std::chrono::milliseconds poll_interval{50};

// The file being assembled. Every chunk in it was checked or copied from
// the base, so it is kept for the next try when the assembly stops short;
// only a file that fails its final check is removed.
struct assembly {
    std::string path;
    part_file file;
    std::optional<part_writer> writer;  // every write into the file, once it has its length
    bool keep = true;
    ~assembly()
    {
        if (!path.empty() && !keep)
            unlink(path.c_str());
    }
};

differential_outcome fail(std::string *why, std::string reason)
{
    *why = std::move(reason);
    return differential_outcome::fell_back;
}

// The caller's progress hook and what it is to be called with.
struct progress_hook {
    range_progress_fn fn;
    void *data;
};

bool abandoning(const progress_hook &progress, double total)
{
    return progress.fn && progress.fn(progress.data, total, total, 0, 0) != 0;
}

bool same_params(const chunk_params &a, const chunk_params &b)
{
    return a.min_size == b.min_size && a.avg_size == b.avg_size && a.max_size == b.max_size;
}

// What the base holds, chunked as the package was: its saved index while
// that still names it (*saved then says so), else the base read and hashed
// now.
std::optional<chunk_index> index_of_base(const char *path, int base, const struct stat &st,
                                         const chunk_params &params, bool old, bool *saved)
{
    std::optional<chunk_index> kept = old ? old_base_index(path, st) : kept_base_index(path, st);
    *saved = kept && same_params(kept->params, params);
    if (*saved)
        return kept;
    if (lseek(base, 0, SEEK_SET) != 0)
        return std::nullopt;
    return index_file(base, params);
}

// The package's index and the plan for it from the base's.
struct planned {
    chunk_index index{};
    chunk_plan plan;
    chunk_index base{};        // what the base holds
    std::string fine_prefix;        // the fine index's header and table
    std::vector<uint16_t> fine_counts;  // the compact index's fine table, when it served
    std::optional<fine_plan> fine;  // the chunks to fetch, planned finer
    bool saved_index = false;  // the base's saved index was believed
    line_rate rate;            // as the indexes came
};

// The package's index and, in the same round trip, the fine index's table,
// each on a thread of its own while the window is looked after. Abandoned
// when the window asks to stop; fell back, with the reason, when the index
// cannot be had.
differential_outcome fetch_text_indexes(const package_facts &expect, const progress_hook &progress,
                                        std::optional<chunk_index> *index, std::string *prefix, line_rate *rate,
                                        std::string *why)
{
    window_word word;
    std::future<std::string> table;
    if (expect.fine_index_url[0])
        table = std::async(std::launch::async, fetch_fine_prefix, std::cref(expect), &word);
    std::future<std::optional<chunk_index>> fetched =
        std::async(std::launch::async, fetch_chunk_index, std::cref(expect), why, &word);
    bool stayed = wait_looking_after_window(fetched, word, progress.fn, progress.data);
    *index = fetched.get();
    // Without the index, its table is of no use.
    if (!*index)
        word.stop = true;
    if (table.valid()) {
        stayed = stayed && wait_looking_after_window(table, word, progress.fn, progress.data);
        *prefix = table.get();
    }
    *rate = word.rate();
    if (!stayed)
        return differential_outcome::abandoned;
    return *index ? differential_outcome::done : differential_outcome::fell_back;
}

// The compact index when the document names one, holding the fine table
// too; else, or when it cannot be had (a line says why), the text index and
// the fine index's table.
differential_outcome fetch_indexes(const package_facts &expect, const progress_hook &progress,
                                   std::optional<chunk_index> *index, std::string *prefix,
                                   std::vector<uint16_t> *counts, line_rate *rate, std::string *why)
{
    if (!expect.compact_index_url[0])
        return fetch_text_indexes(expect, progress, index, prefix, rate, why);
    window_word word;
    std::string fault;
    std::future<std::optional<compact_index>> fetched =
        std::async(std::launch::async, fetch_compact_index, std::cref(expect), &fault, &word);
    const bool stayed = wait_looking_after_window(fetched, word, progress.fn, progress.data);
    std::optional<compact_index> compact = fetched.get();
    *rate = word.rate();
    if (!stayed)
        return differential_outcome::abandoned;
    if (compact) {
        *index = std::move(compact->index);
        *counts = std::move(compact->fine_counts);
        return differential_outcome::done;
    }
    if (!expect.index_url[0])
        return fail(why, fault);
    console_printf("the compact index cannot be used: %s; fetching the chunk index.\n", fault.c_str());
    return fetch_text_indexes(expect, progress, index, prefix, rate, why);
}

// Whether a base an earlier updater left in a working directory that
// several installations may share is this installation's: it must hold
// half the package at least. Another tool's base holds next to nothing of
// it; where this one's holds less, little is lost by starting afresh.
bool held_by_base(const chunk_index &index, const chunk_plan &plan)
{
    uint64_t held = 0;
    for (const copy_step &copy : plan.copies)
        held += index.chunks[copy.chunk].length;
    return 2 * held >= index.size;
}

differential_outcome plan(const char *path, const package_facts &expect, int base,
                          const struct stat &base_st, bool old, const progress_hook &progress,
                          planned *p, std::string *why)
{
    step_time indexes("indexes");
    std::optional<chunk_index> index;
    if (differential_outcome got = fetch_indexes(expect, progress, &index, &p->fine_prefix, &p->fine_counts, &p->rate, why);
        got != differential_outcome::done)
        return got;
    if (expect.size >= 0 && index->size != static_cast<uint64_t>(expect.size))
        return fail(why, "the index describes " + std::to_string(index->size) + " bytes, not the " +
                             std::to_string(expect.size) + " promised");
    indexes.done();
    if (abandoning(progress, 0))
        return differential_outcome::abandoned;
    step_time base_index("base index");
    std::optional<chunk_index> held =
        index_of_base(path, base, base_st, index->params, old, &p->saved_index);
    if (!held)
        return fail(why, "the base cannot be read");
    if (abandoning(progress, 0))
        return differential_outcome::abandoned;
    base_index.done();
    step_time chunks("chunk plan");
    p->plan = plan_chunks(*index, *held);
    p->index = std::move(*index);
    p->base = std::move(*held);
    if (old) {
        // Another installation's base stays where it is, for that one.
        if (!held_by_base(p->index, p->plan))
            return differential_outcome::not_tried;
        take_over_old_base(path, base, base_st, p->base);
    }
    // Nothing in common: the whole package in one piece is the better way.
    if (!p->index.chunks.empty() && p->plan.copies.empty())
        return fail(why, "the base has no chunk of the package");
    if (whole_download_sooner(p->index.size, bytes_to_fetch(p->index, p->plan), p->rate))
        return fail(why, "the line is fast enough that the whole package comes sooner");
    return differential_outcome::done;
}

// Opens the part an earlier try left, else creates it; true when it was
// there.
bool open_part(assembly &part)
{
    struct stat st;
    fd_owner fd = open_own_file(part.path.c_str(), O_RDWR, &st);
    const bool resumed = fd.is_open();
    if (!resumed)
        fd = open_own_file(part.path.c_str(), O_RDWR | O_CREAT, &st);
    part.file = part_file(std::move(fd), st);
    return resumed;
}

// The chunks still to fetch that a part left by an earlier try already
// holds, as their check shows, need not be fetched again.
void take_up_part(assembly &part, const chunk_index &index, chunk_plan *plan)
{
    std::string bytes;
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        if (plan->from[i] == chunk_source::fetch && accept_checked_chunk(*part.writer, index.chunks[i], bytes))
            plan->from[i] = chunk_source::part;
    }
    plan_ranges(index, plan);
}

// Whether the package fits beside the disk's reserve, counting what the
// part already holds: the index alone says how long it is, and a tiny
// index may name a huge package.
bool room_to_assemble(const assembly &part, uint64_t size, uint64_t *reserve)
{
    struct stat now;
    uint64_t held = fstat(part.file.fd(), &now) == 0 ? static_cast<uint64_t>(now.st_blocks) * 512 : 0;
    space_watch space;
    bool room = room_for(part.file.fd(), static_cast<size_t>(size > held ? size - held : 0), &space);
    *reserve = static_cast<uint64_t>(space.reserve);
    return room;
}

// The part, ready to be written: open at the package's length, with room
// for it checked before any of that length is taken.
differential_outcome prepare_part(assembly &part, const char *path, const chunk_index &index,
                                  chunk_plan *plan, std::string *why)
{
    part.path = directory_of(path) + differential_part_name;
    const bool resumed = open_part(part);
    if (!part.file.is_open()) {
        // Whatever holds the name is not ours to remove.
        const std::string name = std::move(part.path);
        part.path.clear();
        if (name_taken_by_another_user(name.c_str()))
            return fail(why, name + " belongs to another user");
        return fail(why, "cannot create " + name);
    }
    uint64_t reserve = 0;
    if (!room_to_assemble(part, index.size, &reserve)) {
        // The whole download that follows needs the room more than the
        // chunks kept here.
        part.keep = false;
        return fail(why, "the disk would drop below its reserve of " + std::to_string(reserve >> 20) + " MiB");
    }
    if (ftruncate(part.file.fd(), static_cast<off_t>(index.size)) != 0) {
        part.keep = false;
        return fail(why, "cannot create " + part.path);
    }
    part.writer.emplace(part.file.fd(), index.size);
    if (resumed)
        take_up_part(part, index, plan);
    return differential_outcome::done;
}

// Copies from the base and fetches the rest at once, then waits for the
// whole to be hashed, looking after the window meanwhile. The chunks still
// to fetch are planned finer while the base's are copied.
differential_outcome assemble(const char *url, const package_facts &expect, int base, planned &p,
                              assembly &part, const progress_hook &progress, std::string *sha256,
                              std::string *why)
{
    const chunk_index &index = p.index;
    chunk_plan &plan = p.plan;
    std::vector<uint64_t> lengths;
    for (const chunk &c : index.chunks)
        lengths.push_back(c.length);
    part_writer &writer = *part.writer;
    assembly_sha256 hash(writer, std::move(lengths));
    for (size_t i = 0; i < plan.from.size(); ++i) {
        if (plan.from[i] == chunk_source::part)
            hash.written(i);
    }
    chunk_copier copier(base, writer, index, std::move(plan.copies), hash);
    step_time fine_plan_time("fine plan");
    p.fine = !p.fine_counts.empty()
                 ? plan_compact_fine_level(expect, p.fine_counts, index, plan, base, p.base, progress.fn,
                                           progress.data)
                 : plan_fine_level(expect, p.fine_prefix, index, plan, base, p.base, progress.fn, progress.data);
    const std::optional<fine_plan> &fine = p.fine;
    fine_plan_time.done();
    if (abandoning(progress, 0))
        return differential_outcome::abandoned;
    // A fault in the fine level leaves its chunks to be fetched whole below.
    if (fine && assemble_fine(url, base, writer, index, *fine, &plan, hash, progress.fn,
                              progress.data) == fetch_status::abandoned)
        return differential_outcome::abandoned;

    step_time whole_chunks("whole chunks");
    chunk_sink sink{index, plan, writer, hash, {}, ""};
    fetch_result fetched = fetch_ranges(
        url, plan.ranges, index.size,
        [&sink](size_t range, uint64_t at, const char *data, size_t size) {
            return take_piece(sink, range, at, data, size);
        },
        progress.fn, progress.data);
    if (fetched.status == fetch_status::abandoned)
        return differential_outcome::abandoned;
    if (fetched.status == fetch_status::failed)
        return fail(why, sink.why.empty() ? fetched.reason : sink.why);
    start_writing_out(part.file.fd());
    whole_chunks.done();

    step_time hash_tail("hash tail");
    double total = fine ? static_cast<double>(fine_fetch_bytes(*fine)) : 0;
    for (const byte_range &r : plan.ranges)
        total += static_cast<double>(r.length);
    for (;;) {
        assembly_sha256::state state = hash.wait_for(poll_interval, sha256);
        if (state == assembly_sha256::state::done)
            return differential_outcome::done;
        if (state == assembly_sha256::state::failed)
            return fail(why, "the assembled package cannot be read");
        if (copier.now() == chunk_copier::state::failed)
            return fail(why, "the base's chunks cannot be copied");
        if (abandoning(progress, total))
            return differential_outcome::abandoned;
    }
}

// Checks the assembled file as every download is checked, and gives it
// the package's name.
bool finish(assembly &part, const char *path, const package_facts &expect, uint64_t size,
            const std::string &sha256, std::string *why)
{
    // The index's length is the one promised: the document's, when it
    // names one, was found the same before anything was fetched.
    package_facts promised = expect;
    promised.size = static_cast<long long>(size);
    struct stat now;
    long long got = fstat(part.file.fd(), &now) == 0 ? static_cast<long long>(now.st_size) : -1;
    switch (finish_package(part.file, part.path, path, &promised, got, sha256)) {
    case finish_fault::none:
        part.path.clear();
        return true;
    case finish_fault::size:
        part.keep = false;
        *why = "the assembled package is not of the size promised";
        return false;
    case finish_fault::sha256:
        part.keep = false;
        *why = "the assembled package's sha256 is not the one promised";
        return false;
    case finish_fault::name:
        break;
    }
    *why = std::string("the package cannot take the name ") + path;
    return false;
}

differential_outcome download_difference(const char *url, const char *path,
                                         const package_facts &expect, int base,
                                         const struct stat &base_st, bool old,
                                         const progress_hook &progress, chunk_index *assembled,
                                         std::string *why)
{
    planned p;
    differential_outcome outcome = plan(path, expect, base, base_st, old, progress, &p, why);
    if (outcome != differential_outcome::done)
        return outcome;
    assembly part;
    outcome = prepare_part(part, path, p.index, &p.plan, why);
    std::string sha256;
    if (outcome == differential_outcome::done) {
        outcome = assemble(url, expect, base, p, part, progress, &sha256, why);
    }
    if (outcome != differential_outcome::done)
        return outcome;
    step_time finishing("finish");
    if (!finish(part, path, expect, p.index.size, sha256, why)) {
        // The base was changed behind its index's back: read it next time.
        if (p.saved_index && !part.keep)
            forget_base_index(path);
        return differential_outcome::fell_back;
    }
    if (assembled)
        *assembled = std::move(p.index);
    return differential_outcome::done;
}

}  // namespace

differential_outcome differential_download(const char *url, const char *path,
                                           const package_facts *expect, range_progress_fn progress,
                                           void *progress_data, chunk_index *assembled)
{
    if (!expect || (!expect->index_url[0] && !expect->compact_index_url[0]))
        return differential_outcome::not_tried;
    struct stat st;
    fd_owner base = open_base(path, &st);
    // The base an earlier updater kept in the working directory serves
    // until this installation's folder has one of its own.
    const bool old = !base.is_open();
    if (old)
        base = open_old_base(path, &st);
    if (!base.is_open())
        return differential_outcome::not_tried;
    std::string why;
    differential_outcome outcome;
    try {
        outcome = download_difference(url, path, *expect, base.get(), st, old, {progress, progress_data},
                                      assembled, &why);
    } catch (...) {
        outcome = fail(&why, "out of memory");
    }
    if (outcome == differential_outcome::fell_back)
        console_printf("differential download not possible: %s; downloading the whole package.\n",
                       why.c_str());
    return outcome;
}

differential_outcome differential_download_from(const char *url, const char *path,
                                                const package_facts &expect, int base,
                                                const struct stat &base_st, range_progress_fn progress,
                                                void *progress_data, std::string *why)
{
    try {
        return download_difference(url, path, expect, base, base_st, false, {progress, progress_data},
                                   nullptr, why);
    } catch (...) {
        return fail(why, "out of memory");
    }
}
