#include "download/part_writer.h"

#include "common/fd_io.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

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

bool part_writer::writing_into(uint64_t at, uint64_t length) const
{
    for (const region &w : writing_) {
        if (w.first < at + length && at < w.second)
            return true;
    }
    return false;
}

// The lock is not held while the bytes move: the whole file's hash and the
// checks ask after accepted regions all along, and would wait behind every
// copy of the base's chunks.
bool part_writer::begin_write(uint64_t at, uint64_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_locked(at, length))
        return false;
    writing_.emplace_back(at, at + length);
    return true;
}

void part_writer::end_write(uint64_t at, uint64_t length)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < writing_.size(); ++i) {
            if (writing_[i] == region(at, at + length)) {
                writing_.erase(writing_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    written_.notify_all();
}

part_writer::written part_writer::write(const char *data, size_t size, uint64_t at)
{
    if (!begin_write(at, size))
        return written::refused;
    const bool done = pwrite_all(fd_, data, size, at);
    end_write(at, size);
    return done ? written::done : written::failed;
}

part_writer::written part_writer::copy(int from_fd, uint64_t from_at, uint64_t at, uint64_t length)
{
    if (!begin_write(at, length))
        return written::refused;
    const bool done = copy_range(from_fd, from_at, fd_, at, length);
    end_write(at, length);
    return done ? written::done : written::failed;
}

bool part_writer::accept(uint64_t at, uint64_t length)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A write that began before the region was accepted ends first, so that
    // what the check reads stays.
    written_.wait(lock, [&] { return !writing_into(at, length); });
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
