#include "delta/fine_chunk_checker.h"

#include "common/fd_io.h"
#include "common/sha256.h"
#include "files/durable.h"

#include <algorithm>
#include <string>

namespace {

// The entry of fine.chunks whose chunk holds the byte at `offset`, or
// fine.chunks.size() when none does.
size_t entry_at(const chunk_index &index, const fine_plan &fine, uint64_t offset)
{
    auto after = std::upper_bound(fine.chunks.begin(), fine.chunks.end(), offset,
                                  [&](uint64_t o, size_t i) { return o < index.chunks[i].offset; });
    if (after == fine.chunks.begin())
        return fine.chunks.size();
    const size_t k = static_cast<size_t>(after - fine.chunks.begin()) - 1;
    const chunk &c = index.chunks[fine.chunks[k]];
    return offset < c.offset + c.length ? k : fine.chunks.size();
}

// Calls each(k, bytes) for every entry of fine.chunks that [offset, offset +
// length) overlaps, with the bytes of the overlap.
template <typename Each>
void overlaps(const chunk_index &index, const fine_plan &fine, uint64_t offset, uint64_t length, Each each)
{
    const uint64_t end = offset + length;
    while (offset < end) {
        const size_t k = entry_at(index, fine, offset);
        if (k == fine.chunks.size())
            return;  // fine ranges lie within the chunks they assemble
        const chunk &c = index.chunks[fine.chunks[k]];
        const uint64_t stop = std::min(end, c.offset + c.length);
        each(k, stop - offset);
        offset = stop;
    }
}

}  // namespace

bool accept_checked_chunk(part_writer &part, const chunk &c, std::string &bytes)
{
    // Accepted first: no write can land between the check and the hash.
    if (!part.accept(c.offset, c.length))
        return false;
    bytes.resize(c.length);
    if (pread_all(part.fd(), bytes.data(), bytes.size(), c.offset) && sha256_hex(bytes) == c.sha256)
        return true;
    part.reject(c.offset, c.length);
    return false;
}

fine_chunk_checker::fine_chunk_checker(part_writer &part, const chunk_index &index,
                                       const fine_plan &fine, assembly_sha256 &hash)
    : part_(part), index_(index), fine_(fine), hash_(hash), missing_(fine.chunks.size()),
      copied_later_(fine.chunks.size()), queued_(fine.chunks.size())
{
    for (const byte_range &r : fine.ranges)
        overlaps(index, fine, r.offset, r.length, [this](size_t k, uint64_t bytes) { missing_[k] += bytes; });
    for (const fine_copy &c : fine.copies) {
        if (c.from_part)
            overlaps(index, fine, c.to, c.length, [this](size_t k, uint64_t) { copied_later_[k] = 1; });
    }
    worker_.start([this] { run(); });
    std::lock_guard<std::mutex> lock(worker_.mutex());
    for (size_t k = 0; k < fine.chunks.size(); ++k) {
        if (missing_[k] == 0)
            ready(k);
    }
}

fine_chunk_checker::~fine_chunk_checker()
{
    worker_.stop();
}

void fine_chunk_checker::ready(size_t k)
{
    if (copied_later_[k] || queued_[k])
        return;
    queued_[k] = 1;
    queue_.push_back(k);
    worker_.changed().notify_one();
}

void fine_chunk_checker::arrived(size_t range, uint64_t at, uint64_t size)
{
    std::lock_guard<std::mutex> lock(worker_.mutex());
    overlaps(index_, fine_, fine_.ranges[range].offset + at, size, [this](size_t k, uint64_t bytes) {
        missing_[k] -= std::min(missing_[k], bytes);
        if (missing_[k] == 0)
            ready(k);
    });
}

void fine_chunk_checker::run()
{
    try {
        check_queued();
    } catch (...) {
        // Out of memory: what is left unchecked is fetched whole.
    }
}

void fine_chunk_checker::check_queued()
{
    std::string bytes;
    for (;;) {
        size_t k;
        {
            std::unique_lock<std::mutex> lock(worker_.mutex());
            worker_.changed().wait(lock, [this] { return worker_.stopping() || !queue_.empty(); });
            if (queue_.empty())
                return;
            k = queue_.front();
            queue_.pop_front();
        }
        const size_t i = fine_.chunks[k];
        const chunk &c = index_.chunks[i];
        if (!accept_checked_chunk(part_, c, bytes))
            continue;
        hash_.written(i);
        start_writing_out(part_.fd(), c.offset, c.length);
        std::lock_guard<std::mutex> lock(worker_.mutex());
        passed_.push_back(i);
    }
}

fine_chunk_checker::outcome fine_chunk_checker::finish()
{
    // The thread checks what is queued before it ends.
    worker_.stop();
    outcome out;
    out.passed = std::move(passed_);
    for (size_t k = 0; k < fine_.chunks.size(); ++k) {
        if (!queued_[k])
            out.unchecked.push_back(fine_.chunks[k]);
    }
    return out;
}
