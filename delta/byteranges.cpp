#include "delta/byteranges.h"

#include "common/text.h"

#include <algorithm>

namespace {

// Header lines of a part are a few dozen bytes; more is no byteranges body.
constexpr size_t head_limit = 8192;

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The value of the Content-Range line among a part's header lines.
std::optional<std::string_view> content_range_line(std::string_view head)
{
    while (!head.empty()) {
        size_t end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        if (starts_with_nocase(line, "content-range:"))
            return trim(line.substr(14));
        if (end == std::string_view::npos)
            break;
        head.remove_prefix(end + 2);
    }
    return std::nullopt;
}

}  // namespace

std::optional<content_range> parse_content_range(std::string_view value)
{
    value = trim(value);
    if (!starts_with_nocase(value, "bytes "))
        return std::nullopt;
    value.remove_prefix(6);
    content_range range{};
    if (!read_number(value, &range.first) || value.empty() || value.front() != '-')
        return std::nullopt;
    value.remove_prefix(1);
    if (!read_number(value, &range.last) || value.empty() || value.front() != '/' ||
        range.last < range.first)
        return std::nullopt;
    value.remove_prefix(1);
    if (value == "*") {
        range.total = -1;
        return range;
    }
    uint64_t total = 0;
    if (!read_number(value, &total) || !value.empty() || total <= range.last ||
        total > (uint64_t{1} << 62))
        return std::nullopt;
    range.total = static_cast<long long>(total);
    return range;
}

std::string byteranges_boundary(std::string_view content_type)
{
    constexpr std::string_view type = "multipart/byteranges";
    std::string_view rest = trim(content_type);
    if (!starts_with_nocase(rest, type))
        return "";
    rest = trim(rest.substr(type.size()));
    if (!rest.empty() && rest.front() != ';')
        return "";  // "multipart/byterangesX"
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the ';'
        size_t semi = rest.find(';');
        std::string_view parameter = trim(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi);
        if (!starts_with_nocase(parameter, "boundary="))
            continue;
        std::string_view value = parameter.substr(9);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // At most 70 characters (RFC 2046), none of them a line break.
        if (value.empty() || value.size() > 70 || value.find_first_of("\r\n") != value.npos)
            return "";
        return std::string(value);
    }
    return "";
}

byteranges_reader::byteranges_reader(std::string boundary, part_fn part, data_fn data)
    : delimiter_("--" + boundary), part_(std::move(part)), data_(std::move(data))
{
}

bool byteranges_reader::fail(const char *why)
{
    state_ = state::failed;
    fault_ = why;
    return false;
}

// With a delimiter and header lines in pending_: begins the part they
// announce, or ends the body. Leaves in pending_ what followed them.
// Everything up to the end of the header lines must lie in the first
// head_limit bytes, and is judged on those alone: the answer is the same
// however the body was cut into pieces on its way.
bool byteranges_reader::read_head()
{
    // Not whole yet: more may come while it still could end in time.
    auto wait = [this](const char *why) { return pending_.size() < head_limit || fail(why); };
    size_t at = pending_.find(delimiter_);
    size_t after = at == std::string::npos ? at : at + delimiter_.size();
    if (at == std::string::npos || after > head_limit)
        return wait("no delimiter where a part should begin");
    // Before the first part a preamble may stand; between parts only a line break.
    if (!first_part_ && pending_.compare(0, at, "\r\n") != 0)
        return fail("bytes after a part's end");
    if (pending_.size() < after + 2 || after + 2 > head_limit)
        return wait("a delimiter line that does not end");
    if (pending_.compare(after, 2, "--") == 0) {
        state_ = state::done;
        epilogue_ = pending_.size() - (after + 2);
        pending_.clear();
        return epilogue_ <= head_limit || fail("an epilogue without end");
    }
    if (pending_.compare(after, 2, "\r\n") != 0)
        return fail("a delimiter line with more on it");
    size_t end = pending_.find("\r\n\r\n", after);
    if (end == std::string::npos || end + 4 > head_limit)
        return wait("a part's header lines do not end");
    auto line = content_range_line(std::string_view(pending_).substr(after + 2, end + 2 - after - 2));
    std::optional<content_range> range = line ? parse_content_range(*line) : std::nullopt;
    if (!range)
        return fail("a part without a valid Content-Range");
    pending_.erase(0, end + 4);
    first_part_ = false;
    remaining_ = range->last - range->first + 1;
    state_ = state::body;
    return part_(*range) || fail("a part that was not asked for");
}

bool byteranges_reader::feed(const char *data, size_t size)
{
    for (;;) {
        if (state_ == state::failed)
            return false;
        if (state_ == state::done) {
            // The epilogue says nothing, but a server must not send it forever.
            epilogue_ += size;
            return epilogue_ <= head_limit || fail("an epilogue without end");
        }
        if (state_ == state::head) {
            pending_.append(data, size);
            size = 0;
            if (!read_head())
                return false;
            if (state_ == state::head)
                return true;  // the delimiter or the header lines are not whole yet
            continue;
        }
        // Bytes that arrived with the header lines come before the new ones.
        std::string_view next = !pending_.empty() ? std::string_view(pending_) : std::string_view(data, size);
        if (next.empty())
            return true;
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, next.size()));
        if (!data_(next.data(), take))
            return fail("the bytes of a part were refused");
        remaining_ -= take;
        if (!pending_.empty()) {
            pending_.erase(0, take);
        } else {
            data += take;
            size -= take;
        }
        if (remaining_ == 0)
            state_ = state::head;
    }
}
