// Parts of a file fetched with HTTP range requests: many ranges in one
// request where the server answers them together (multipart/byteranges),
// one range per request where it refuses or ignores that, and a few
// requests in flight at once over connections that stay open between them.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct byte_range {
    uint64_t offset;
    uint64_t length;  // at least 1
};

// Receives the bytes of ranges[index] in order, `at` bytes into the range.
// A range asked for again (after a server refused to send it with others)
// starts again at 0. False stops all fetching.
using range_sink = std::function<bool(size_t index, uint64_t at, const char *data, size_t size)>;

// As a download's progress hook: called with its caller's data pointer, the
// bytes of all ranges, those received so far and two zeros; non-zero abandons.
using range_progress_fn = int (*)(void *data, double total, double now, double, double);

enum class fetch_status { done, failed, abandoned };

// A line's rate as fetches measured it: of `all` bytes, `bytes` came in
// `seconds`, after the first of each fetch (the round trip before them is
// not the line's rate). No seconds when the bytes came all at once, faster
// than could be timed.
struct line_rate {
    uint64_t all = 0;
    uint64_t bytes = 0;
    double seconds = 0;
    double first_wait = 0;  // the longest time a fetch waited for its first bytes
};

struct fetch_result {
    fetch_status status = fetch_status::done;
    std::string reason;          // why it failed, as part of a sentence
    bool single_ranges = false;  // the server would not send several ranges at once
    bool stalled = false;        // failed by the stall limit
    long requests = 0;           // requests made
};

// Fetches `ranges` (in ascending order, none overlapping) of the
// file of `file_size` bytes at url into `sink`. Fails, with the reason, when
// a server ignores or refuses even single ranges, answers with a range that
// was not asked for or of a file of another size, sends a short or malformed
// body, the connection fails, or the sink says stop; abandoned when
// `progress` (called with `progress_data`) answers non-zero. Prints nothing.
fetch_result fetch_ranges(const char *url, const std::vector<byte_range> &ranges, uint64_t file_size,
                          const range_sink &sink, range_progress_fn progress, void *progress_data);
