// What a server says in answer to a range request: the Content-Range of a
// part, and the parts of a multipart/byteranges body, read as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct content_range {
    uint64_t first;  // the part's first byte in the file
    uint64_t last;   // and its last, inclusive
    long long total; // the file's length; -1 when the server sent "*"
};

// Reads "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"). Nothing when the
// value is anything else, or LAST comes before FIRST.
std::optional<content_range> parse_content_range(std::string_view value);

// The boundary of a "multipart/byteranges; boundary=..." content type
// (quoted or not), or "" when the type is another or names none.
std::string byteranges_boundary(std::string_view content_type);

// Reads a multipart/byteranges body fed to it in pieces of any size. Each
// part's header lines are held until the part's bytes begin; the bytes
// themselves pass straight through to `data`, so memory stays small
// whatever the parts' lengths.
class byteranges_reader {
public:
    // Told each part's range before its bytes; false stops the reading.
    using part_fn = std::function<bool(const content_range &)>;
    // Given the part's bytes in order; false stops the reading.
    using data_fn = std::function<bool(const char *data, size_t size)>;

    byteranges_reader(std::string boundary, part_fn part, data_fn data);

    // Takes the next bytes of the body. False once the body is malformed
    // (fault() says how) or a callback said stop.
    bool feed(const char *data, size_t size);

    // Whether the closing delimiter has been read.
    bool finished() const { return state_ == state::done; }

    // Why feed() failed; "" while it has not.
    const std::string &fault() const { return fault_; }

private:
    enum class state { head, body, done, failed };
    bool read_head();
    bool fail(const char *why);

    std::string delimiter_;  // "--" and the boundary
    part_fn part_;
    data_fn data_;
    state state_ = state::head;
    std::string pending_;     // bytes of a delimiter and header lines
    uint64_t remaining_ = 0;  // of the current part's bytes
    bool first_part_ = true;
    uint64_t epilogue_ = 0;  // bytes after the closing delimiter
    std::string fault_;
};
