#include "delta/fine_chunk_checker.h"

#include "common/fd_io.h"
#include "common/sha256.h"
#include "format/compact_index.h"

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
            return;  // fine ranges and copies lie within the chunks they assemble
        const chunk &c = index.chunks[fine.chunks[k]];
        const uint64_t stop = std::min(end, c.offset + c.length);
        each(k, stop - offset);
        offset = stop;
    }
}

// Calls each(r, needed) for every range of fine.ranges that [offset, offset +
// length) overlaps, with how far into the range its bytes must have come.
template <typename Each>
void ranges_under(const fine_plan &fine, uint64_t offset, uint64_t length, Each each)
{
    const uint64_t end = offset + length;
    auto r = std::upper_bound(fine.ranges.begin(), fine.ranges.end(), offset,
                              [](uint64_t o, const byte_range &b) { return o < b.offset; });
    if (r != fine.ranges.begin())
        --r;
    for (; r != fine.ranges.end() && r->offset < end; ++r) {
        if (r->offset + r->length <= offset)
            continue;
        each(static_cast<size_t>(r - fine.ranges.begin()), std::min(end, r->offset + r->length) - r->offset);
    }
}

// Threads beyond which the checks gain nothing: together they hash far
// faster than a loopback fetch brings the bytes, and the whole file's hash
// needs a core of its own.
constexpr size_t most_threads = 8;

}  // namespace

bool accept_checked_chunk(part_writer &part, const chunk &c, std::string &bytes)
{
    // Room first: a region accepted and never checked could not be fetched.
    bytes.resize(c.length);
    // Accepted before it is read: no write can land between the check and
    // the hash.
    if (!part.accept(c.offset, c.length))
        return false;
    if (pread_all(part.fd(), bytes.data(), bytes.size(), c.offset) && chunk_hash_matches(sha256_hex(bytes), c.sha256))
        return true;
    part.reject(c.offset, c.length);
    return false;
}

fine_chunk_checker::fine_chunk_checker(int base_fd, part_writer &part, const chunk_index &index,
                                       const fine_plan &fine, assembly_sha256 &hash, size_t threads)
    : base_fd_(base_fd), part_(part), index_(index), fine_(fine), hash_(hash), missing_(fine.chunks.size()),
      pending_(fine.chunks.size()), checking_(fine.chunks.size()), sources_left_(fine.copies.size()),
      copy_queued_(fine.copies.size()), waiting_(fine.ranges.size()), next_waiting_(fine.ranges.size())
{
    for (const byte_range &r : fine.ranges)
        overlaps(index, fine, r.offset, r.length, [this](size_t k, uint64_t bytes) { missing_[k] += bytes; });
    for (size_t i = 0; i < fine.copies.size(); ++i) {
        const fine_copy &c = fine.copies[i];
        overlaps(index, fine, c.to, c.length, [this](size_t k, uint64_t) { ++pending_[k]; });
        if (!c.from_part)
            continue;
        ranges_under(fine, c.from, c.length, [&](size_t r, uint64_t needed) {
            waiting_[r].emplace_back(needed, i);
            ++sources_left_[i];
        });
    }
    for (auto &waiting : waiting_)
        std::sort(waiting.begin(), waiting.end());
    // The base's pieces first, in the package's order, while the fetch
    // starts; a copy from the part whose source lies in no range waits for
    // nothing.
    for (size_t i = 0; i < fine.copies.size(); ++i) {
        if (!fine.copies[i].from_part || sources_left_[i] == 0)
            queue_copy(i);
    }
    for (size_t k = 0; k < fine.chunks.size(); ++k)
        ready(k);
    threads = std::clamp<size_t>(threads, 1, most_threads);
    try {
        for (size_t t = 0; t < threads; ++t)
            threads_.emplace_back([this] { run(); });
    } catch (...) {
        stop_threads();
        throw;
    }
}

fine_chunk_checker::~fine_chunk_checker()
{
    stop_threads();
}

void fine_chunk_checker::stop_threads()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread &t : threads_) {
        if (t.joinable())
            t.join();
    }
}

void fine_chunk_checker::queue_copy(size_t copy)
{
    if (copy_queued_[copy])
        return;
    copy_queued_[copy] = 1;
    queue_.push_back({false, copy});
    changed_.notify_one();
}

void fine_chunk_checker::ready(size_t k)
{
    if (checking_[k] || missing_[k] != 0 || pending_[k] != 0)
        return;
    checking_[k] = 1;
    queue_.push_back({true, k});
    changed_.notify_one();
}

void fine_chunk_checker::arrived(size_t range, uint64_t at, uint64_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    overlaps(index_, fine_, fine_.ranges[range].offset + at, size, [this](size_t k, uint64_t bytes) {
        missing_[k] -= std::min(missing_[k], bytes);
        ready(k);
    });
    // A repeated piece is copied once the bytes it repeats are in: they are
    // never written again, so what the copy reads is what stays.
    std::vector<std::pair<uint64_t, size_t>> &waiting = waiting_[range];
    size_t &next = next_waiting_[range];
    for (; next < waiting.size() && waiting[next].first <= at + size; ++next) {
        if (--sources_left_[waiting[next].second] == 0)
            queue_copy(waiting[next].second);
    }
}

void fine_chunk_checker::run()
{
    std::string bytes;
    for (;;) {
        job j;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            j = queue_.front();
            queue_.pop_front();
            ++busy_;
        }
        bool ok = false;
        try {
            ok = work(j, bytes);
        } catch (...) {
            // Out of memory: the chunk is fetched whole.
        }
        done_with(j, ok);
    }
}

bool fine_chunk_checker::work(const job &j, std::string &bytes)
{
    if (j.check) {
        const chunk &c = index_.chunks[fine_.chunks[j.which]];
        if (!accept_checked_chunk(part_, c, bytes))
            return false;
        hash_.written(fine_.chunks[j.which]);
        return true;
    }
    // Pieces are short and lie anywhere: through memory, one read and one
    // write, which costs less than the kernel's copy of an unaligned piece
    // and keeps the part's lock short for the fetch's writes beside it.
    const fine_copy &c = fine_.copies[j.which];
    bytes.resize(c.length);
    return pread_all(c.from_part ? part_.fd() : base_fd_, bytes.data(), c.length, c.from) &&
           part_.write(bytes.data(), c.length, c.to) == part_writer::written::done;
}

void fine_chunk_checker::done_with(const job &j, bool ok)
{
    bool idle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
        if (j.check) {
            if (ok)
                passed_.push_back(fine_.chunks[j.which]);
        } else if (!ok) {
            // Its chunks stay incomplete, never checked: fetched whole.
            copied_ = false;
        } else {
            const fine_copy &c = fine_.copies[j.which];
            overlaps(index_, fine_, c.to, c.length, [this](size_t k, uint64_t) {
                --pending_[k];
                ready(k);
            });
        }
        idle = busy_ == 0 && queue_.empty();
    }
    // What is queued woke a thread already; only finish waits for all to end.
    if (idle)
        changed_.notify_all();
}

fine_chunk_checker::outcome fine_chunk_checker::finish()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Whatever came is checked: a fault in the fetch costs only the chunks
    // it left.
    for (size_t i = 0; i < fine_.copies.size(); ++i)
        queue_copy(i);
    changed_.wait(lock, [this] { return stopping_ || (queue_.empty() && busy_ == 0); });
    outcome out;
    out.passed = std::move(passed_);
    out.copied = copied_;
    lock.unlock();
    stop_threads();
    return out;
}
