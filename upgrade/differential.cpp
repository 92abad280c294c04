#include "differential.h"

#include "base.h"
#include "console.h"
#include "fd_io.h"
#include "index_fetch.h"
#include "own_file.h"
#include "partial.h"
#include "sha256.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string_view>
#include <unistd.h>
#include <unordered_map>

const char differential_part_name[] = ".upgrade-differential.part";

namespace {

// Long runs of missing chunks are cut into ranges of about this size, so
// that several connections share them.
constexpr uint64_t longest_range = 4 << 20;


// The file being assembled: removed on every path but the one that gives
// it the package's name.
struct assembly {
    std::string path;
    fd_owner file{-1};
    struct stat st = {};
    ~assembly()
    {
        if (!path.empty())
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
    std::map<size_t, chunk_collector> collecting;  // by range
    std::string why;
};



// Chunks the base as the index was chunked and copies each chunk that the
// package holds to wherever the package holds it. Marks those in *have.
bool copy_from_base(int base, int part, const chunk_index &index, std::vector<char> *have)
{
    std::unordered_map<std::string, std::vector<size_t>> wanted;
    for (size_t i = 0; i < index.chunks.size(); ++i)
        wanted[index.chunks[i].sha256].push_back(i);
    std::string bytes;
    return chunk_stream(base, index.params, [&](const chunk &c) {
        auto found = wanted.find(c.sha256);
        if (found == wanted.end())
            return true;
        // Just read by the chunker: this comes from the page cache.
        bytes.resize(c.length);
        if (!pread_all(base, bytes.data(), bytes.size(), c.offset))
            return false;
        for (size_t i : found->second) {
            if (index.chunks[i].length != c.length ||
                !pwrite_all(part, bytes.data(), bytes.size(), index.chunks[i].offset))
                return false;
            (*have)[i] = 1;
        }
        wanted.erase(found);
        return true;
    });
}

// Neighbouring missing chunks make one range.
fetch_plan plan_fetch(const chunk_index &index, const std::vector<char> &have)
{
    fetch_plan plan;
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        const chunk &c = index.chunks[i];
        if (have[i])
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
            std::string *why)
{
    struct stat now;
    if (fstat(part.file.fd, &now) != 0 || static_cast<uint64_t>(now.st_size) != size ||
        (expect.size >= 0 && now.st_size != expect.size)) {
        *why = "the assembled package is not of the size promised";
        return false;
    }
    std::string sha256;
    long long hashed = 0;
    if (expect.sha256[0] && (!sha256_of_descriptor(part.file.fd, &sha256, &hashed) ||
                             sha256 != expect.sha256)) {
        *why = "the assembled package's sha256 is not the one promised";
        return false;
    }
    int fd = part.file.fd;
    part.file.fd = -1;
    struct stat named;
    if (close(fd) != 0 || lstat(part.path.c_str(), &named) != 0 || named.st_dev != part.st.st_dev ||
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

differential_outcome assemble(const char *url, const char *path, const package_facts &expect,
                              int base, range_progress_fn progress, std::string *why)
{
    std::optional<chunk_index> index = fetch_chunk_index(expect, why);
    if (!index)
        return differential_outcome::fell_back;
    if (expect.size >= 0 && index->size != static_cast<uint64_t>(expect.size))
        return fail(why, "the index describes " + std::to_string(index->size) + " bytes, not the " +
                             std::to_string(expect.size) + " promised");
    if (progress && progress(nullptr, 0, 0, 0, 0) != 0)
        return differential_outcome::abandoned;

    assembly part;
    part.path = directory_of(path) + differential_part_name;
    part.file.fd = create_own_file(part.path.c_str(), O_RDWR, &part.st);
    if (part.file.fd < 0)
        return fail(why, "cannot create " + part.path);
    std::vector<char> have(index->chunks.size());
    if (!copy_from_base(base, part.file.fd, *index, &have))
        return fail(why, "the base cannot be copied from");
    if (progress && progress(nullptr, 0, 0, 0, 0) != 0)
        return differential_outcome::abandoned;

    // Nothing in common: the whole package in one piece is the better way.
    if (!index->chunks.empty() && std::find(have.begin(), have.end(), 1) == have.end())
        return fail(why, "the base has no chunk of the package");
    fetch_plan plan = plan_fetch(*index, have);
    assembler a{*index, plan, part.file.fd, {}, ""};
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
    if (!finish(part, path, expect, index->size, why))
        return differential_outcome::fell_back;
    return differential_outcome::done;
}

}  // namespace

differential_outcome differential_download(const char *url, const char *path,
                                           const package_facts *expect, range_progress_fn progress)
{
    if (!expect || !expect->index_url[0])
        return differential_outcome::not_tried;
    struct stat st;
    fd_owner base(open_base(path, &st));
    if (base.fd < 0)
        return differential_outcome::not_tried;
    std::string why;
    differential_outcome outcome;
    try {
        outcome = assemble(url, path, *expect, base.fd, progress, &why);
    } catch (...) {
        outcome = fail(&why, "out of memory");
    }
    if (outcome == differential_outcome::fell_back)
        console_printf("differential download not possible: %s; downloading the whole package.\n",
                       why.c_str());
    return outcome;
}
