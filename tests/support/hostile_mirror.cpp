#include "hostile_mirror.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

constexpr char boundary[] = "hostile-mirror-7d41";
constexpr size_t no_cut = static_cast<size_t>(-1);

// A part as the answer names it, and the bytes it carries, which need not
// be those it names.
struct part {
    uint64_t first, last;
    long long total;
    std::string bytes;
};

struct reply {
    int status = 206;
    std::vector<part> parts;
    bool multipart = false;
    std::string body;       // for an answer that is not made of parts
    size_t cut_at = no_cut; // the connection closes after this many body bytes
};

using range_list = std::vector<std::pair<uint64_t, uint64_t>>;

part honest_part(const mirror_release &r, uint64_t first, uint64_t last)
{
    return {first, last, static_cast<long long>(r.package.size()), r.package.substr(first, last - first + 1)};
}

// Changes one byte of bytes, which lie at `first` in the package: just
// before a chunk end inside them (where a chunk already accepted ends; the
// last byte when none is inside), the first or last byte, or anywhere.
void change_byte(std::string &bytes, uint64_t first, const mirror_release &r, uint32_t where, uint32_t salt)
{
    if (bytes.empty())
        return;
    const uint64_t len = bytes.size();
    uint64_t pos = salt % len;
    std::vector<uint64_t> ends;
    for (uint64_t e : r.chunk_ends) {
        if (e > first && e < first + len)
            ends.push_back(e - first);
    }
    switch (where % 4) {
    case 0: {
        const uint64_t end = ends.empty() ? len : ends[salt % ends.size()];
        pos = end - 1 - (salt / 7) % std::min<uint64_t>(end, 32);
        break;
    }
    case 1: pos = 0; break;
    case 2: pos = len - 1; break;
    default: break;
    }
    bytes[pos] = static_cast<char>(bytes[pos] ^ (1 + salt % 255));
}

std::string multipart_body(const std::vector<part> &parts)
{
    std::string body;
    for (const part &p : parts) {
        body += std::string("--") + boundary + "\r\nContent-Type: application/x-tar\r\nContent-Range: bytes " +
                std::to_string(p.first) + "-" + std::to_string(p.last) + "/" + std::to_string(p.total) +
                "\r\n\r\n" + p.bytes + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

std::vector<part> honest_parts(const mirror_release &r, const range_list &ranges)
{
    std::vector<part> parts;
    for (const auto &[first, last] : ranges)
        parts.push_back(honest_part(r, first, last));
    return parts;
}

// A part more, after part i, over some of its bytes (and maybe the next
// range's), with other bytes in it.
void add_overlap(const mirror_release &r, std::vector<part> &parts, const mirror_answer &a)
{
    const size_t i = a.a % parts.size();
    const part &p = parts[i];
    const uint64_t len = p.last - p.first + 1;
    uint64_t first = p.first, last = p.first + a.c % len;
    if (a.b % 2 == 1) {
        first = p.last - a.c % len;
        last = i + 1 < parts.size() ? std::max(parts[i + 1].first, p.last) + a.c % 64 : p.last;
        last = std::min<uint64_t>(last, r.package.size() - 1);
    }
    part extra = honest_part(r, first, last);
    change_byte(extra.bytes, first, r, a.b / 2, a.c);
    parts.insert(parts.begin() + static_cast<long>(i) + 1, std::move(extra));
}

// Part a.a of the answer says one thing and carries another.
void lie(const mirror_release &r, std::vector<part> &parts, const mirror_answer &a)
{
    part &p = parts[a.a % parts.size()];
    const uint64_t size = r.package.size(), len = p.last - p.first + 1;
    uint64_t d = 1 + a.c % 512;
    // A shift that keeps the part inside the package, either way.
    const bool forward = p.last + d < size;
    if (!forward && p.first < d)
        d = p.first;
    switch (a.b % 4) {
    case 0:  // the bytes of another place under the range asked for
        if (d > 0)
            p.bytes = r.package.substr(forward ? p.first + d : p.first - d, len);
        break;
    case 1:  // a package of another length
        p.total = static_cast<long long>(size) + (a.c % 2 ? 1 : -1);
        break;
    case 2:  // the bytes asked for under another range
        p.first = forward ? p.first + d : p.first - d;
        p.last = forward ? p.last + d : p.last - d;
        break;
    default:  // a range that ends where none was asked to
        if (len > 1) {
            p.last -= 1 + a.c % (len - 1);
            p.bytes.resize(p.last - p.first + 1);
        }
        break;
    }
}

// The answers to a request for the whole package: too short, too long,
// other bytes, or a 206 of its own accord.
reply answer_whole(const mirror_release &r, const mirror_answer &a)
{
    reply out;
    out.status = 200;
    out.body = r.package;
    const uint64_t size = r.package.size();
    switch (a.kind) {
    case answer_kind::honest:
        break;
    case answer_kind::short_clean:
        out.body.resize(short_end(r, mirror_request{{{0, size - 1}}, 0}, a.b));
        break;
    case answer_kind::cut:
        out.cut_at = a.a;
        break;
    case answer_kind::changed:
    case answer_kind::whole_200:
        if (a.kind == answer_kind::changed || a.b % 2 == 1)
            change_byte(out.body, 0, r, a.b, a.c);
        break;
    case answer_kind::overlapping:
        out.body += r.package.substr(0, 1 + a.c % size);
        break;
    case answer_kind::repeated:
        out.body += r.package;
        break;
    case answer_kind::out_of_order: {
        const uint64_t at = 1 + a.c % (size - 1);
        out.body = r.package.substr(at) + r.package.substr(0, at);
        break;
    }
    case answer_kind::lying_range:
        out.status = 206;
        out.parts = {honest_part(r, 0, size - 1)};
        lie(r, out.parts, a);
        break;
    }
    return out;
}

// Part a.a once more, right after itself: of other bytes when a.b is odd.
void repeat_part(const mirror_release &r, std::vector<part> &parts, const mirror_answer &a)
{
    const size_t i = a.a % parts.size();
    part again = parts[i];
    if (a.b % 2 == 1)
        change_byte(again.bytes, again.first, r, a.b / 2, a.c);
    parts.insert(parts.begin() + static_cast<long>(i) + 1, std::move(again));
}

// The parts reversed, or turned round by some of them.
void reorder(std::vector<part> &parts, const mirror_answer &a)
{
    if (a.b % 2 == 0) {
        std::reverse(parts.begin(), parts.end());
        return;
    }
    const size_t by = (1 + a.a % parts.size()) % parts.size();
    std::rotate(parts.begin(), parts.begin() + static_cast<long>(by), parts.end());
}

reply answer_ranges(const mirror_release &r, const mirror_request &req, const mirror_answer &a)
{
    if (a.kind == answer_kind::whole_200)
        return answer_whole(r, a);
    reply out;
    out.parts = honest_parts(r, req.ranges);
    out.multipart = out.parts.size() > 1;
    std::vector<part> &parts = out.parts;
    switch (a.kind) {
    case answer_kind::short_clean:
        parts.resize(1);
        parts[0].bytes.resize(short_end(r, req, a.b) - parts[0].first);
        out.multipart = a.a % 2 == 1;
        break;
    case answer_kind::cut:
        out.cut_at = a.a;  // taken modulo the body's length when sent
        break;
    case answer_kind::changed: {
        part &p = parts[a.a % parts.size()];
        change_byte(p.bytes, p.first, r, a.b, a.c);
        break;
    }
    case answer_kind::overlapping:
        add_overlap(r, parts, a);
        out.multipart = true;
        break;
    case answer_kind::repeated:
        repeat_part(r, parts, a);
        out.multipart = true;
        break;
    case answer_kind::out_of_order:
        reorder(parts, a);
        out.multipart = true;
        break;
    case answer_kind::lying_range:
        lie(r, parts, a);
        break;
    default:
        break;
    }
    return out;
}

range_list asked_ranges(const httplib::Request &req, uint64_t size)
{
    range_list ranges;
    for (const auto &[first, last] : req.ranges) {
        if (first < 0 || static_cast<uint64_t>(first) >= size)
            continue;  // no range of ours: answered with the whole package
        const uint64_t end = last < 0 ? size - 1 : std::min<uint64_t>(static_cast<uint64_t>(last), size - 1);
        if (end >= static_cast<uint64_t>(first))
            ranges.emplace_back(first, end);
    }
    return ranges;
}

void send(reply &out, httplib::Response &res)
{
    res.status = out.status;
    res.set_header("ETag", "\"v1\"");
    res.set_header("Accept-Ranges", "bytes");
    std::string type = "application/x-tar";
    if (out.multipart) {
        out.body = multipart_body(out.parts);
        type = std::string("multipart/byteranges; boundary=") + boundary;
    } else if (!out.parts.empty()) {
        const part &p = out.parts[0];
        res.set_header("Content-Range", "bytes " + std::to_string(p.first) + "-" + std::to_string(p.last) + "/" +
                                            std::to_string(p.total));
        out.body = p.bytes;
    }
    if (out.cut_at == no_cut) {
        res.set_content(out.body, type.c_str());
        return;
    }
    const size_t cut = out.body.empty() ? 0 : out.cut_at % out.body.size();
    auto body = std::make_shared<std::string>(std::move(out.body));
    res.set_content_provider(body->size(), type.c_str(),
                             [body, cut](size_t offset, size_t length, httplib::DataSink &sink) {
                                 if (offset >= cut)
                                     return false;  // httplib then closes the connection
                                 return sink.write(body->data() + offset, std::min(length, cut - offset));
                             });
}

}  // namespace

const char *answer_kind_name(answer_kind kind)
{
    static const char *const names[answer_kinds] = {"honest",      "short_clean", "cut",
                                                    "changed",     "overlapping", "repeated",
                                                    "out_of_order", "lying_range", "whole_200"};
    return names[static_cast<int>(kind) % answer_kinds];
}

uint64_t short_end(const mirror_release &release, const mirror_request &request, uint32_t pick)
{
    const auto [first, last] = request.ranges.at(0);
    std::vector<uint64_t> inside;
    for (uint64_t e : release.chunk_ends) {
        if (e > first && e <= last)
            inside.push_back(e);
    }
    return inside.empty() ? first + pick % (last - first + 1) : inside[pick % inside.size()];
}

HostileMirror::HostileMirror()
{
    // The mirror works on the server library itself: its answers must not
    // be cut to the ranges asked as an honest server's are (answer_package).
    // Headers and body go in separate writes: without this each answer on
    // a kept connection waits out the client's delayed acknowledgement.
    server_.http().native().set_tcp_nodelay(true);
    server_.http().native().Get("/pkg.tar", [this](const httplib::Request &req, httplib::Response &res) {
        answer_package(req, res);
    });
    // The indexes are signed or hashed: served as published, ranges as
    // httplib serves them.
    server_.http().native().Get("/pkg.tar.index", [this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (release_)
            res.set_content(release_->index, "text/plain");
        else
            res.status = 404;
    });
    server_.http().native().Get("/pkg.tar.fine", [this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (release_ && !release_->fine.empty())
            res.set_content(release_->fine, "application/octet-stream");
        else
            res.status = 404;
    });
    server_.http().native().Get("/pkg.tar.cindex", [this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (release_ && !release_->compact.empty())
            res.set_content(release_->compact, "application/octet-stream");
        else
            res.status = 404;
    });
    server_.http().native().Get("/pkg.tar.csections", [this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (release_ && !release_->compact_sections.empty())
            res.set_content(release_->compact_sections, "application/octet-stream");
        else
            res.status = 404;
    });
    server_.start();
}

void HostileMirror::serve(const mirror_release *release, answer_chooser chooser)
{
    std::lock_guard<std::mutex> lock(mutex_);
    release_ = release;
    chooser_ = std::move(chooser);
    asked_.clear();
    ranges_asked_.clear();
    for (std::atomic<int> &count : counts_)
        count = 0;
}

int HostileMirror::requests() const
{
    int all = 0;
    for (const std::atomic<int> &count : counts_)
        all += count;
    return all;
}

void HostileMirror::answer_package(const httplib::Request &req, httplib::Response &res)
{
    mirror_request asked;
    mirror_answer answer;
    reply out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!release_ || release_->package.empty()) {
            res.status = 404;
            return;
        }
        asked.ranges = asked_ranges(req, release_->package.size());
        asked.asked_before = asked_[req.get_header_value("Range")]++;
        for (const auto &range : asked.ranges)
            asked.range_asked_before = std::max(asked.range_asked_before, ranges_asked_[range]++);
        answer = chooser_ ? chooser_(asked) : mirror_answer{};
        out = asked.ranges.empty() ? answer_whole(*release_, answer) : answer_ranges(*release_, asked, answer);
    }
    ++counts_[static_cast<int>(answer.kind) % answer_kinds];
    // To follow a seed's run answer by answer.
    if (getenv("UPGRADE_MIRROR_LOG"))
        fprintf(stderr, "mirror: %lld ms: Range \"%s\": %s %u %u %u\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count() %
                                       100000),
                req.get_header_value("Range").c_str(), answer_kind_name(answer.kind), answer.a, answer.b, answer.c);
    // The handler's request is the server's own object, made for this
    // request alone: emptied of its ranges, it keeps httplib from cutting
    // the answer to them as an honest server would.
    const_cast<httplib::Request &>(req).ranges.clear();
    if (answer.pause.count() > 0)
        std::this_thread::sleep_for(answer.pause);
    send(out, res);
}
