// The small transfers that a differential download waits for before its bar
// can count (the chunk index, the fine index's table and sections): each
// bounded in time by its length, and each ended soon after the window is
// closed, whichever thread runs it. Only the window's thread calls the
// window's progress hook; the others only read the word it leaves them.
#pragma once

#include "delta/range_fetch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>

// What the window's thread shares with the transfers it waits for.
struct window_word {
    std::atomic<long long> bytes{0};  // all they have brought, for the bar
    std::atomic<bool> stop{false};    // end at once: the window was closed

    // The line's rate as the transfers that ended saw it: each one's bytes
    // after its first over the time they took to come, the round trip
    // before the first left out.
    line_rate rate();
    void add_timed(uint64_t all, uint64_t bytes, double seconds, double first_wait);

private:
    std::mutex mutex_;
    line_rate timed_{};
};

// The time a small transfer of `bytes` may take: settings.limits.index_seconds,
// and a second more for each settings.limits.index_bytes_per_second bytes.
std::chrono::milliseconds waited_transfer_time(uint64_t bytes);

// One such transfer, as its progress function sees it on its own thread.
class waited_transfer {
public:
    // `word` may be null: no window waits. The clock starts now.
    waited_transfer(window_word *word, uint64_t bytes);
    // Tells the word how fast its bytes came.
    ~waited_transfer();
    waited_transfer(const waited_transfer &) = delete;
    waited_transfer &operator=(const waited_transfer &) = delete;

    // Whether the transfer must end, `bytes` being all it has brought: the
    // window said stop, or its time is up. Counts the new bytes for the bar.
    bool must_end(long long bytes);

    // Whether it ran out of time.
    bool late() const { return late_; }
    // Its time, in whole seconds, for the line that says so.
    long long seconds() const;

private:
    window_word *word_;
    std::chrono::steady_clock::time_point start_, deadline_;
    std::chrono::steady_clock::time_point first_at_, last_at_;  // when bytes came first and last
    long long first_bytes_ = 0;
    long long counted_ = 0;
    bool late_ = false;
};

// fetch_ranges' progress hook for the waited_transfer at `data`.
int waited_transfer_progress(void *data, double total, double now, double, double);

// How often the window is looked after while its thread waits.
constexpr std::chrono::milliseconds window_look_interval{50};

// Shows the window the bytes `word` counts, with no total (the bar pulses,
// as for a download of no known length). When `progress` answers non-zero,
// tells the transfers to stop and returns true. Window's thread only.
bool window_asks_stop(window_word &word, range_progress_fn progress, void *progress_data);

// Waits for `f`, looking after the window meanwhile; false when the window
// asked to stop (the transfers are told; `f` may still be running).
template <class T>
bool wait_looking_after_window(const std::future<T> &f, window_word &word, range_progress_fn progress,
                               void *progress_data)
{
    while (f.wait_for(window_look_interval) != std::future_status::ready) {
        if (window_asks_stop(word, progress, progress_data))
            return false;
    }
    return true;
}
