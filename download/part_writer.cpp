#include "download/part_writer.h"

#include "common/fd_io.h"

#include <algorithm>
#include <iterator>

namespace {

// A copy holds the lock one block at a time, so that the fetch's writes
// beside it never wait for a whole run of the base's chunks.
constexpr uint64_t copy_block = 1 << 20;

}  // namespace

bool part_writer::free_locked(uint64_t at, uint64_t length) const
{
    if (length == 0)
        return at <= size_;
    if (at >= size_ || length > size_ - at)
        return false;
    // The region that starts last before the end of [at, at + length).
    auto after = accepted_.lower_bound(at + length);
    if (after == accepted_.begin())
        return true;
    return std::prev(after)->second <= at;
}

part_writer::written part_writer::write(const char *data, size_t size, uint64_t at)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_locked(at, size))
        return written::refused;
    return pwrite_all(fd_, data, size, at) ? written::done : written::failed;
}

part_writer::written part_writer::copy(int from_fd, uint64_t from_at, uint64_t at, uint64_t length)
{
    while (length > 0) {
        const uint64_t n = std::min(length, copy_block);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_locked(at, n))
            return written::refused;
        if (!copy_range(from_fd, from_at, fd_, at, n))
            return written::failed;
        from_at += n, at += n, length -= n;
    }
    return written::done;
}

bool part_writer::accept(uint64_t at, uint64_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (length == 0 || !free_locked(at, length))
        return false;
    uint64_t start = at, end = at + length;
    // Joined with the regions it touches, so that the map stays as small as
    // the gaps between them.
    auto next = accepted_.lower_bound(start);
    if (next != accepted_.begin() && std::prev(next)->second == start) {
        start = std::prev(next)->first;
        accepted_.erase(std::prev(next));
    }
    next = accepted_.find(end);
    if (next != accepted_.end()) {
        end = next->second;
        accepted_.erase(next);
    }
    accepted_[start] = end;
    return true;
}

void part_writer::reject(uint64_t at, uint64_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto after = accepted_.upper_bound(at);
    if (after == accepted_.begin())
        return;
    auto region = std::prev(after);
    const uint64_t start = region->first, end = region->second;
    if (at + length > end)
        return;  // not one accepted region: nothing of it is given back
    accepted_.erase(region);
    if (start < at)
        accepted_[start] = at;
    if (at + length < end)
        accepted_[at + length] = end;
}

bool part_writer::accepted(uint64_t at, uint64_t length) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto after = accepted_.upper_bound(at);
    if (after == accepted_.begin())
        return false;
    return std::prev(after)->second >= at + length;
}
