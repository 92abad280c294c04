// A progress hook that stands for the window a user closes while a
// download waits for a transfer, and the replies that keep such a transfer
// going: a range answered in part and then held, a body that trickles.
#pragma once

#include "fault_server.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

// The window, closed once `closes` says so and closed for good, as a real
// one is. Left open, it closes itself after a minute, so that a transfer
// nothing ends fails its test instead of hanging it.
struct ClosingWindow {
    std::function<bool(double total, double now)> closes;
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
    bool closed = false;
    bool gave_up = false;  // it closed itself
};

// The progress hook; `data` is the ClosingWindow.
inline int closing_window_progress(void *data, double total, double now, double, double)
{
    ClosingWindow &w = *static_cast<ClosingWindow *>(data);
    if (!w.closed && std::chrono::steady_clock::now() - w.opened > std::chrono::minutes(1))
        w.closed = w.gave_up = true;
    w.closed = w.closed || w.closes(total, now);
    return w.closed ? 1 : 0;
}

// The first range that a request's head asks for, as [first, last]; false
// when it asks for none.
inline bool first_range(const std::string &head, size_t *first, size_t *last)
{
    size_t at = head.find("Range: bytes=");
    return at != std::string::npos && sscanf(head.c_str() + at + 13, "%zu-%zu", first, last) == 2;
}

// The first range asked for of `file`, in one 206 part: its first half, and
// then nothing on a connection held open. Nothing asked for, the whole file
// is promised and half of it sent.
inline Reply half_a_range_then_silence(const std::string &file, const std::string &head)
{
    size_t first = 0, last = file.size() - 1;
    const bool ranged = first_range(head, &first, &last);
    const size_t length = last - first + 1;
    std::string status = "HTTP/1.1 200 OK\r\n";
    if (ranged)
        status = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                 std::to_string(last) + "/" + std::to_string(file.size()) + "\r\n";
    Reply reply;
    reply.pieces.push_back({status + "Content-Length: " + std::to_string(length) + "\r\n\r\n" +
                            file.substr(first, (length + 1) / 2)});
    reply.hold = true;
    return reply;
}

// The same, but after the first half the rest comes at 2 bytes a second.
inline Reply half_a_range_then_a_trickle(const std::string &file, const std::string &head)
{
    Reply reply = half_a_range_then_silence(file, head);
    reply.repeat = {"x", std::chrono::milliseconds(500)};
    return reply;
}
