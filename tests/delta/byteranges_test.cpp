// Answers to range requests: Content-Range values and multipart/byteranges
// bodies, read piece by piece as they arrive.
#include "delta/byteranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Checks how the answer to a range request is taken apart, first the header values, then the body.
// The header test compares each parsed value field by field. The body test feeds a
// byteranges_reader one body at a time and lets its two callbacks write a single string, "[first]"
// when a part starts and then its bytes, so one comparison covers content, order and grouping.
// Each body is fed whole, byte by byte and in sevens, and must give the same result each time.
TEST(ContentRange, ReadsOnlyWellFormedValues)
{
    struct {
        const char *value;
        bool valid;
        uint64_t first, last;
        long long total;
    } cases[] = {
        {"bytes 0-9/100", true, 0, 9, 100},
        {"Bytes 5-5/*", true, 5, 5, -1},
        {" bytes 10-99/100 ", true, 10, 99, 100},
        {"bytes 9-0/100", false, 0, 0, 0},
        {"bytes 0-100/100", false, 0, 0, 0},
        {"bytes 0-9", false, 0, 0, 0},
        {"bytes -9/100", false, 0, 0, 0},
        {"items 0-9/100", false, 0, 0, 0},
        {"bytes 0-9/100x", false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        std::optional<content_range> range = parse_content_range(c.value);
        // Fatal, so the first wrong verdict ends the whole test and later values are not tried.
        ASSERT_EQ(c.valid, range.has_value());
        if (range) {
            EXPECT_EQ(c.first, range->first);
            EXPECT_EQ(c.last, range->last);
            EXPECT_EQ(c.total, range->total);
        }
    }
    EXPECT_EQ("XX", byteranges_boundary("multipart/byteranges; boundary=XX"));
    EXPECT_EQ("a b", byteranges_boundary("multipart/byteranges;charset=x; boundary=\"a b\""));
    // The media type must match as a whole, not as a prefix. An empty string means no boundary was
    // found.
    EXPECT_EQ("", byteranges_boundary("multipart/byterangesX; boundary=XX"));
    EXPECT_EQ("", byteranges_boundary("text/plain; boundary=XX"));
}

// The parts of a body, however it is cut into pieces on the way.
TEST(ByterangesReader, ReadsPartsWhateverThePieces)
{
    const std::string good = "preamble\r\n--B\r\nContent-Type: x\r\nContent-Range: bytes 0-3/20\r\n\r\nabcd"
                             "\r\n--B\r\ncontent-range: bytes 10-11/20\r\n\r\nef\r\n--B--\r\n";
    // What is expected after the last feed: a body cut short is ok but not finished, and a fault
    // keeps the bytes already handed over.
    struct {
        const char *name;
        std::string body;
        bool ok;
        bool finished;
        std::string bytes;
    } cases[] = {
        {"two_parts", good, true, true, "[0]abcd[10]ef"},
        {"cut_in_a_part", good.substr(0, 70), true, false, "[0]abcd"},
        {"no_content_range", "--B\r\nContent-Type: x\r\n\r\nabcd", false, false, ""},
        {"bytes_between_parts", "--B\r\nContent-Range: bytes 0-1/9\r\n\r\nabXX\r\n--B--", false, false, "[0]ab"},
        {"endless_header_lines", "--B\r\n" + std::string(9000, 'h'), false, false, ""},
        {"no_delimiter_at_all", std::string(9000, 'x'), false, false, ""},
        // The limit on what comes before a part's bytes holds whether the
        // bytes past it arrived in the same piece or not.
        {"head_ending_at_the_limit", std::string(8192 - 37, 'p') + "\r\n--B\r\nContent-Range: bytes 0-1/9\r\n\r\nab",
         true, false, "[0]ab"},
        {"head_ending_past_the_limit", std::string(8192 - 36, 'p') + "\r\n--B\r\nContent-Range: bytes 0-1/9\r\n\r\nab",
         false, false, ""},
        {"short_epilogue", good + std::string(8000, 'e'), true, true, "[0]abcd[10]ef"},
        {"endless_epilogue", good + std::string(9000, 'e'), false, false, "[0]abcd[10]ef"},
        {"delimiter_past_the_limit", std::string(8190, 'p') + "\r\n--B\r\nContent-Range: bytes 0-1/9\r\n\r\nab",
         false, false, ""},
    };
    for (const auto &c : cases) {
        for (size_t piece : {c.body.size(), size_t{1}, size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            std::string got;
            byteranges_reader reader(
                "B", [&](const content_range &r) { got += "[" + std::to_string(r.first) + "]"; return true; },
                [&](const char *data, size_t size) { got.append(data, size); return true; });
            bool ok = true;
            // Stops at the first refusal, since nothing is fed after a fault. The last piece may
            // be short: the 118 bytes of the good body make sixteen sevens and a six.
            for (size_t at = 0; ok && at < c.body.size(); at += piece)
                ok = reader.feed(c.body.data() + at, std::min(piece, c.body.size() - at));
            EXPECT_EQ(c.ok, ok) << reader.fault();
            EXPECT_EQ(c.finished, reader.finished());
            EXPECT_EQ(c.bytes, got);
        }
    }
}

}  // namespace
