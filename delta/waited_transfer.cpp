/*
 * Bounds each small transfer by a deadline that grows with its length, and links it to the window
 * through a shared window_word. Progress calls reach must_end, which adds new bytes to the word
 * and obeys its stop flag; window_asks_stop shows those bytes and sets the flag. A transfer adds
 * its timings on destruction, so a word it was given must outlive it.
 */
#include "delta/waited_transfer.h"

#include "common/settings.h"

#include <algorithm>

// Whole seconds and the remainder are scaled apart, so a huge length does not overflow in bytes *
// 1000: 40 KiB at 16 KiB/s adds 2000 + 500 ms.
std::chrono::milliseconds waited_transfer_time(uint64_t bytes)
{
    const transfer_limits &limits = settings.limits;
    // At least 1, since it divides below.
    const uint64_t rate = static_cast<uint64_t>(std::max<long long>(1, limits.index_bytes_per_second));
    // In milliseconds, so that a few kilobytes count too: 8 KiB at 16 KiB/s
    // is half a second more.
    const uint64_t extra = bytes / rate * 1000 + bytes % rate * 1000 / rate;
    return std::chrono::seconds(std::max(0L, limits.index_seconds)) + std::chrono::milliseconds(extra);
}

waited_transfer::waited_transfer(window_word *word, uint64_t bytes)
    : word_(word), start_(std::chrono::steady_clock::now()), deadline_(start_ + waited_transfer_time(bytes))
{
}

waited_transfer::~waited_transfer()
{
    // Without counted bytes first_at_ was never set. Reports of 1000 then 5000 bytes add 5000 to
    // all but 4000 to bytes.
    if (word_ && counted_ > 0)
        word_->add_timed(static_cast<uint64_t>(counted_), static_cast<uint64_t>(counted_ - first_bytes_),
                         std::chrono::duration<double>(last_at_ - first_at_).count(),
                         std::chrono::duration<double>(first_at_ - start_).count());
}

line_rate window_word::rate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return timed_;
}

void window_word::add_timed(uint64_t all, uint64_t bytes, double seconds, double first_wait)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The longest wait is kept, while the others are sums.
    timed_.first_wait = std::max(timed_.first_wait, first_wait);
    timed_.all += all;
    timed_.bytes += bytes;
    timed_.seconds += seconds;
}

bool waited_transfer::must_end(long long bytes)
{
    if (word_ && bytes > counted_) {
        const auto now = std::chrono::steady_clock::now();
        if (counted_ == 0) {
            first_at_ = now;
            first_bytes_ = bytes;
        }
        last_at_ = now;
        // `bytes` is a running total, so only its growth is added.
        word_->bytes += bytes - counted_;
        counted_ = bytes;
    }
    // Checked before the clock, so a closed window does not set late_.
    if (word_ && word_->stop)
        return true;
    late_ = std::chrono::steady_clock::now() >= deadline_;
    return late_;
}

long long waited_transfer::seconds() const
{
    // Rounds down: 2500 ms reads as 2.
    return std::chrono::duration_cast<std::chrono::seconds>(deadline_ - start_).count();
}

int waited_transfer_progress(void *data, double, double now, double, double)
{
    return static_cast<waited_transfer *>(data)->must_end(static_cast<long long>(now)) ? 1 : 0;
}

bool window_asks_stop(window_word &word, range_progress_fn progress, void *progress_data)
{
    if (!progress || progress(progress_data, 0, static_cast<double>(word.bytes), 0, 0) == 0)
        return false;
    word.stop = true;
    return true;
}
