#include "delta/differential.h"

#include "common/console.h"
#include "common/fd_io.h"
#include "common/sha256.h"
#include "delta/assembly_hash.h"
#include "delta/base.h"
#include "delta/base_index.h"
#include "delta/index_fetch.h"
#include "download/partial.h"
#include "files/disk_reserve.h"
#include "files/own_file.h"
#include "files/working_files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <unordered_map>


namespace {

// Long runs of missing chunks are cut into ranges of about this size, so
// that several connections share them.
constexpr uint64_t longest_range = 4 << 20;

// How long the end of an assembly waits between two looks at the window.
constexpr std::chrono::milliseconds poll_interval{50};

// Where each chunk of the package comes from.
enum class source : char { fetch, base, part };

// A chunk of the package that the base holds: copied from base_offset.
struct copy_step {
    size_t chunk;
    uint64_t base_offset;
};

// The file being assembled. Every chunk in it was checked or copied from
// the base, so it is kept for the next try when the assembly stops short;
// only a file that fails its final check is removed.
struct assembly {
    std::string path;
    fd_owner file;
    struct stat st = {};
    bool keep = true;
    ~assembly()
    {
        if (!path.empty() && !keep)
            unlink(path.c_str());
    }
};

// The missing chunks, as ranges of the package.
struct fetch_plan {
    std::vector<byte_range> ranges;
    std::vector<size_t> first_chunk;  // of each range
};

// A fetched range's bytes on their way to the part: one chunk at a time.
struct chunk_collector {
    size_t chunk = 0;
    std::string bytes;
};

struct assembler {
    const chunk_index &index;
    const fetch_plan &plan;
    int part;
    assembly_sha256 &hash;
    std::map<size_t, chunk_collector> collecting;  // by range
    std::string why;
};

// Copies, on a thread of its own, the chunks that the base holds while the
// others are fetched. Stopped and waited for when it goes.
class base_copier {
public:
    enum class state { copying, done, failed };

    base_copier(int base, int part, const chunk_index &index, std::vector<copy_step> steps,
                assembly_sha256 &hash)
    {
        thread_ = std::thread([=, this, &index, &hash, steps = std::move(steps)] {
            for (const copy_step &step : steps) {
                const chunk &c = index.chunks[step.chunk];
                if (stop_) {
                    state_ = state::failed;
                    return;
                }
                if (!copy_range(base, step.base_offset, part, c.offset, c.length)) {
                    state_ = state::failed;
                    return;
                }
                hash.written(step.chunk);
            }
            state_ = state::done;
        });
    }
    ~base_copier()
    {
        stop_ = true;
        thread_.join();
    }
    state now() const { return state_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<state> state_{state::copying};
    std::thread thread_;
};

bool same_params(const chunk_params &a, const chunk_params &b)
{
    return a.min_size == b.min_size && a.avg_size == b.avg_size && a.max_size == b.max_size;
}

// What the base holds, chunked as the package was: its saved index while
// that still names it (*saved then says so), else the base read and hashed
// now.
std::optional<chunk_index> index_of_base(const char *path, int base, const struct stat &st,
                                         const chunk_params &params, bool *saved)
{
    std::optional<chunk_index> kept = kept_base_index(path, st);
    *saved = kept && same_params(kept->params, params);
    if (*saved)
        return kept;
    if (lseek(base, 0, SEEK_SET) != 0)
        return std::nullopt;
    return index_file(base, params);
}

// Marks each chunk of the package that the base holds, and where.
std::vector<copy_step> plan_copies(const chunk_index &base, const chunk_index &index,
                                   std::vector<source> *from)
{
    std::unordered_map<std::string_view, const chunk *> held;
    for (const chunk &c : base.chunks)
        held.emplace(c.sha256, &c);
    std::vector<copy_step> steps;
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        auto found = held.find(index.chunks[i].sha256);
        if (found == held.end() || found->second->length != index.chunks[i].length)
            continue;
        steps.push_back({i, found->second->offset});
        (*from)[i] = source::base;
    }
    return steps;
}

// Opens the part an earlier try left, else creates it, at the package's
// length. The chunks still to fetch that the old part already holds, as
// its check shows, need not be fetched again.
bool open_part(assembly &part, const chunk_index &index, std::vector<source> *from)
{
    part.file = open_own_file(part.path.c_str(), O_RDWR, &part.st);
    bool resumed = part.file.is_open();
    if (!resumed)
        part.file = open_own_file(part.path.c_str(), O_RDWR | O_CREAT, &part.st);
    if (!part.file.is_open() || ftruncate(part.file.get(), static_cast<off_t>(index.size)) != 0)
        return false;
    if (!resumed)
        return true;
    std::string bytes;
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        const chunk &c = index.chunks[i];
        if ((*from)[i] != source::fetch)
            continue;
        bytes.resize(c.length);
        if (pread_all(part.file.get(), bytes.data(), bytes.size(), c.offset) && sha256_hex(bytes) == c.sha256)
            (*from)[i] = source::part;
    }
    return true;
}

// A package whose length nobody promised keeps the disk's reserve, as a
// whole download of it does: the index alone says how long it is.
bool room_to_assemble(const assembly &part, uint64_t size, uint64_t *reserve)
{
    struct stat now;
    uint64_t held = fstat(part.file.get(), &now) == 0 ? static_cast<uint64_t>(now.st_blocks) * 512 : 0;
    space_watch space;
    bool room = room_for(part.file.get(), static_cast<size_t>(size > held ? size - held : 0), &space);
    *reserve = static_cast<uint64_t>(space.reserve);
    return room;
}

// Neighbouring missing chunks make one range.
fetch_plan plan_fetch(const chunk_index &index, const std::vector<source> &from)
{
    fetch_plan plan;
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        const chunk &c = index.chunks[i];
        if (from[i] != source::fetch)
            continue;
        byte_range *last = plan.ranges.empty() ? nullptr : &plan.ranges.back();
        if (last && last->offset + last->length == c.offset && last->length + c.length <= longest_range) {
            last->length += c.length;
            continue;
        }
        plan.ranges.push_back({c.offset, c.length});
        plan.first_chunk.push_back(i);
    }
    return plan;
}

// The range sink: gathers each chunk whole, checks it against the index
// and only then writes it.
bool take_piece(assembler &a, size_t range, uint64_t at, const char *data, size_t size)
{
    chunk_collector &c = a.collecting[range];
    if (at == 0) {
        c.chunk = a.plan.first_chunk[range];
        c.bytes.clear();
    }
    while (size > 0) {
        const chunk &want = a.index.chunks[c.chunk];
        if (want.offset - a.plan.ranges[range].offset + c.bytes.size() != at) {
            a.why = "the pieces of a range came out of order";
            return false;
        }
        size_t take = std::min<uint64_t>(size, want.length - c.bytes.size());
        c.bytes.append(data, take);
        data += take, size -= take, at += take;
        if (c.bytes.size() < want.length)
            continue;
        if (sha256_hex(c.bytes) != want.sha256) {
            a.why = "the chunk at byte " + std::to_string(want.offset) + " fails its sha256 check";
            return false;
        }
        if (!pwrite_all(a.part, c.bytes.data(), c.bytes.size(), want.offset)) {
            a.why = "the chunk at byte " + std::to_string(want.offset) + " cannot be written";
            return false;
        }
        a.hash.written(c.chunk);
        c.bytes.clear();
        ++c.chunk;
    }
    const byte_range &r = a.plan.ranges[range];
    if (at == r.length)
        a.collecting.erase(range);  // a range's buffer lives only while it comes
    return true;
}

// Checks the assembled file as every download is checked, and gives it
// the package's name.
bool finish(assembly &part, const char *path, const package_facts &expect, uint64_t size,
            const std::string &sha256, std::string *why)
{
    struct stat now;
    if (fstat(part.file.get(), &now) != 0 || static_cast<uint64_t>(now.st_size) != size ||
        (expect.size >= 0 && now.st_size != expect.size)) {
        part.keep = false;
        *why = "the assembled package is not of the size promised";
        return false;
    }
    if (expect.sha256[0] && sha256 != expect.sha256) {
        part.keep = false;
        *why = "the assembled package's sha256 is not the one promised";
        return false;
    }
    struct stat named;
    if (!part.file.close() || lstat(part.path.c_str(), &named) != 0 || named.st_dev != part.st.st_dev ||
        named.st_ino != part.st.st_ino || !may_take_name(path) ||
        rename(part.path.c_str(), path) != 0) {
        *why = std::string("the package cannot take the name ") + path;
        return false;
    }
    part.path.clear();
    // As after a full download: parts kept for resuming are stale now.
    discard_other_partials(path);
    return true;
}

differential_outcome fail(std::string *why, std::string reason)
{
    *why = std::move(reason);
    return differential_outcome::fell_back;
}

bool abandoning(range_progress_fn progress, double total)
{
    return progress && progress(nullptr, total, total, 0, 0) != 0;
}

differential_outcome assemble(const char *url, const char *path, const package_facts &expect,
                              int base, const struct stat &base_st, range_progress_fn progress,
                              chunk_index *assembled, std::string *why)
{
    std::optional<chunk_index> index = fetch_chunk_index(expect, why);
    if (!index)
        return differential_outcome::fell_back;
    if (expect.size >= 0 && index->size != static_cast<uint64_t>(expect.size))
        return fail(why, "the index describes " + std::to_string(index->size) + " bytes, not the " +
                             std::to_string(expect.size) + " promised");
    if (abandoning(progress, 0))
        return differential_outcome::abandoned;

    bool saved_index = false;
    std::optional<chunk_index> held = index_of_base(path, base, base_st, index->params, &saved_index);
    if (!held)
        return fail(why, "the base cannot be read");
    if (abandoning(progress, 0))
        return differential_outcome::abandoned;
    std::vector<source> from(index->chunks.size(), source::fetch);
    std::vector<copy_step> copies = plan_copies(*held, *index, &from);
    held.reset();
    // Nothing in common: the whole package in one piece is the better way.
    if (!index->chunks.empty() && copies.empty())
        return fail(why, "the base has no chunk of the package");

    assembly part;
    part.path = directory_of(path) + differential_part_name;
    if (!open_part(part, *index, &from)) {
        part.keep = false;
        return fail(why, "cannot create " + part.path);
    }
    uint64_t reserve = 0;
    if (expect.size < 0 && !room_to_assemble(part, index->size, &reserve)) {
        part.keep = false;
        return fail(why, "the disk would drop below its reserve of " + std::to_string(reserve >> 20) + " MiB");
    }
    std::vector<uint64_t> lengths;
    for (const chunk &c : index->chunks)
        lengths.push_back(c.length);
    assembly_sha256 hash(part.file.get(), std::move(lengths));
    for (size_t i = 0; i < from.size(); ++i) {
        if (from[i] == source::part)
            hash.written(i);
    }
    base_copier copier(base, part.file.get(), *index, std::move(copies), hash);

    fetch_plan plan = plan_fetch(*index, from);
    assembler a{*index, plan, part.file.get(), hash, {}, ""};
    fetch_result fetched = fetch_ranges(
        url, plan.ranges, index->size,
        [&a](size_t range, uint64_t at, const char *data, size_t size) {
            return take_piece(a, range, at, data, size);
        },
        progress);
    if (fetched.status == fetch_status::abandoned)
        return differential_outcome::abandoned;
    if (fetched.status == fetch_status::failed)
        return fail(why, a.why.empty() ? fetched.reason : a.why);

    // The copies and the hashing run on; the window is looked after meanwhile.
    double total = 0;
    for (const byte_range &r : plan.ranges)
        total += static_cast<double>(r.length);
    std::string sha256;
    for (;;) {
        assembly_sha256::state state = hash.wait_for(poll_interval, &sha256);
        if (state == assembly_sha256::state::done)
            break;
        if (state == assembly_sha256::state::failed)
            return fail(why, "the assembled package cannot be read");
        if (copier.now() == base_copier::state::failed)
            return fail(why, "the base's chunks cannot be copied");
        if (abandoning(progress, total))
            return differential_outcome::abandoned;
    }
    if (!finish(part, path, expect, index->size, sha256, why)) {
        // The base was changed behind its index's back: read it next time.
        if (saved_index && !part.keep)
            forget_base_index(path);
        return differential_outcome::fell_back;
    }
    if (assembled)
        *assembled = std::move(*index);
    return differential_outcome::done;
}

}  // namespace

differential_outcome differential_download(const char *url, const char *path,
                                           const package_facts *expect, range_progress_fn progress,
                                           chunk_index *assembled)
{
    if (!expect || !expect->index_url[0])
        return differential_outcome::not_tried;
    struct stat st;
    fd_owner base = open_base(path, &st);
    if (!base.is_open())
        return differential_outcome::not_tried;
    std::string why;
    differential_outcome outcome;
    try {
        outcome = assemble(url, path, *expect, base.get(), st, progress, assembled, &why);
    } catch (...) {
        outcome = fail(&why, "out of memory");
    }
    if (outcome == differential_outcome::fell_back)
        console_printf("differential download not possible: %s; downloading the whole package.\n",
                       why.c_str());
    return outcome;
}
