#include "delta/range_fetch.h"

#include "common/settings.h"
#include "delta/byteranges.h"
#include "transfer/transfer.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

constexpr int poll_milliseconds = 100;

struct fetcher;

// One connection's handle and what its current request has brought.
struct transfer {
    fetcher *owner;
    CURLM *multi;
    CurlHandle curl = make_curl_handle();
    std::vector<size_t> request;  // indices into the ranges, ascending
    std::string range_header;
    bool busy = false;
    bool began = false;      // the response's body has begun
    bool ignored = false;    // the answer was not 206: the server ignored the ranges
    bool off_range = false;  // a part that was not asked for, or of another file
    bool refused = false;    // the sink said stop
    CURLcode info_error = CURLE_OK;  // a question to libcurl that failed mid-transfer
    std::unique_ptr<byteranges_reader> reader;  // for a multipart answer
    uint64_t pos = 0, last = 0;  // in the file, of the part being received
    size_t cursor = 0;           // the first entry of `request` the part may still hold
    curl_socket_t socket = CURL_SOCKET_BAD;  // of the connection this handle opened last

    transfer(fetcher *f, CURLM *m) : owner(f), multi(m) {}
    ~transfer()
    {
        if (busy)
            curl_multi_remove_handle(multi, curl.get());
    }
    transfer(const transfer &) = delete;
    transfer &operator=(const transfer &) = delete;
};

struct fetcher {
    const char *url;
    const std::vector<byte_range> &ranges;
    uint64_t file_size;
    const range_sink &sink;
    std::vector<uint64_t> got;   // of each range, by the request now fetching it
    std::vector<uint64_t> high;  // the most of each range ever received
    std::vector<char> complete;
    uint64_t total = 0, now = 0;
    uint64_t delivered = 0;  // to the sink, bytes fetched again included
    std::deque<std::vector<size_t>> queue;
    fetch_result result;
};

uint64_t end_of(const byte_range &r) { return r.offset + r.length; }

// Requests of several ranges each, in waves of as many requests as go at
// once. Each wave takes the next ranges of the file, dealt out in turn among
// its requests, so that neighbouring pieces of one long run go over
// different connections at once and the file fills from its front: the
// whole file's hash, which follows the front, never waits for a request at
// the back while those at the front are still queued.
void plan_requests(fetcher &f, size_t per_request, size_t transfers)
{
    const size_t count = f.ranges.size();
    const size_t wave = per_request * transfers;
    for (size_t first = 0; first < count; first += wave) {
        const size_t in_wave = std::min(wave, count - first);
        const size_t requests = (in_wave + per_request - 1) / per_request;
        for (size_t r = 0; r < requests; ++r) {
            std::vector<size_t> request;
            for (size_t i = first + r; i < first + in_wave; i += requests)
                request.push_back(i);
            f.queue.push_back(std::move(request));
        }
    }
}

// A server that will not send several ranges at once gets one per request:
// the ranges this request still lacks and every request still waiting.
void use_single_ranges(fetcher &f, const std::vector<size_t> &request)
{
    f.result.single_ranges = true;
    std::vector<size_t> left;
    for (size_t i : request) {
        if (!f.complete[i])
            left.push_back(i);
    }
    for (const auto &waiting : f.queue)
        left.insert(left.end(), waiting.begin(), waiting.end());
    std::sort(left.begin(), left.end());
    f.queue.clear();
    for (size_t i : left)
        f.queue.push_back({i});
}

// A part must begin where a range asked for begins and end where one ends;
// a server may join ranges asked for together into one part.
bool begin_part(transfer &t, const content_range &part)
{
    fetcher &f = *t.owner;
    const std::vector<size_t> &req = t.request;
    size_t i = t.cursor;
    while (i < req.size() && f.ranges[req[i]].offset < part.first)
        ++i;
    size_t j = i;
    while (j < req.size() && end_of(f.ranges[req[j]]) < part.last + 1)
        ++j;
    if ((part.total >= 0 && static_cast<uint64_t>(part.total) != f.file_size) || i == req.size() ||
        f.ranges[req[i]].offset != part.first || j == req.size() ||
        end_of(f.ranges[req[j]]) != part.last + 1) {
        t.off_range = true;
        return false;
    }
    for (size_t k = i; k <= j; ++k)
        f.got[req[k]] = 0;
    t.cursor = i;
    t.pos = part.first;
    t.last = part.last;
    return true;
}

// Hands a part's bytes to the sink range by range; bytes between ranges
// that the server joined are dropped.
bool part_data(transfer &t, const char *data, size_t size)
{
    fetcher &f = *t.owner;
    while (size > 0) {
        if (t.cursor == t.request.size() || t.pos > t.last) {
            t.off_range = true;
            return false;
        }
        size_t index = t.request[t.cursor];
        const byte_range &r = f.ranges[index];
        uint64_t step = std::min<uint64_t>(size, t.pos < r.offset ? r.offset - t.pos : end_of(r) - t.pos);
        if (t.pos >= r.offset) {
            if (!f.sink(index, t.pos - r.offset, data, step)) {
                t.refused = true;
                return false;
            }
            f.got[index] += step;
            f.delivered += step;
            if (f.got[index] > f.high[index]) {
                f.now += f.got[index] - f.high[index];
                f.high[index] = f.got[index];
            }
        }
        t.pos += step;
        data += step;
        size -= step;
        if (t.pos == end_of(r)) {
            f.complete[index] = true;
            ++t.cursor;
        }
    }
    return true;
}

// At the body's first byte: a 206 brings one part, or several in a
// multipart body; anything else is the whole file, which is not wanted.
bool begin_response(transfer &t)
{
    t.began = true;
    long status = 0;
    t.info_error = curl_easy_getinfo(t.curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (t.info_error != CURLE_OK)
        return false;
    if (status != 206) {
        t.ignored = true;
        return false;
    }
    std::string boundary = byteranges_boundary(response_header(t.curl.get(), "Content-Type"));
    if (!boundary.empty()) {
        t.reader = std::make_unique<byteranges_reader>(
            boundary, [&t](const content_range &part) { return begin_part(t, part); },
            [&t](const char *data, size_t size) { return part_data(t, data, size); });
        return true;
    }
    std::optional<content_range> part = parse_content_range(response_header(t.curl.get(), "Content-Range"));
    if (!part) {
        t.off_range = true;
        return false;
    }
    return begin_part(t, *part);
}

// Notes the socket of each connection a handle opens.
int note_socket(void *p, curl_socket_t socket, curlsocktype)
{
    static_cast<transfer *>(p)->socket = socket;
    return CURL_SOCKOPT_OK;
}

// Acknowledges at once what came. A server that sends the small pieces of
// a multipart answer one by one holds each back until the one before is
// acknowledged (Nagle's rule), and a receiver that delays its
// acknowledgements makes every such wait 40 ms: on a fast line longer than
// the whole answer. The kernel leaves this mode again by itself, so it is
// asked for as the bytes come.
void acknowledge_at_once(const transfer &t)
{
    if (t.socket == CURL_SOCKET_BAD)
        return;
    const int on = 1;
    setsockopt(t.socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

size_t piece_write_cb(char *data, size_t size, size_t count, void *p)
{
    auto *t = static_cast<transfer *>(p);
    size_t length = size * count;
    acknowledge_at_once(*t);
    try {
        if (!t->began && !begin_response(*t))
            return 0;
        bool taken = t->reader ? t->reader->feed(data, length) : part_data(*t, data, length);
        return taken ? length : 0;
    } catch (...) {
        return 0;
    }
}

CURLcode start_request(transfer &t, std::vector<size_t> request)
{
    const fetcher &f = *t.owner;
    t.request = std::move(request);
    t.range_header.clear();
    for (size_t i : t.request) {
        const byte_range &r = f.ranges[i];
        t.range_header += (t.range_header.empty() ? "" : ",") + std::to_string(r.offset) + "-" +
                          std::to_string(end_of(r) - 1);
    }
    t.began = t.ignored = t.off_range = t.refused = false;
    t.info_error = CURLE_OK;
    t.reader.reset();
    t.cursor = 0;
    CURL *curl = t.curl.get();
    curl_easy_reset(curl);
    CURLcode rc = set_package_transfer_options(curl, f.url);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_RANGE, t.range_header.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, piece_write_cb);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PRIVATE, &t);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, note_socket);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &t);
    if (rc == CURLE_OK && curl_multi_add_handle(t.multi, curl) != CURLM_OK)
        rc = CURLE_FAILED_INIT;
    t.busy = rc == CURLE_OK;
    return rc;
}

void fail(fetcher &f, std::string reason)
{
    if (f.result.status == fetch_status::done) {
        f.result.status = fetch_status::failed;
        f.result.reason = std::move(reason);
    }
}

std::string perform_error(CURLcode code)
{
    return "perform error : " + std::to_string(code) + " " + curl_easy_strerror(code);
}

// Judges a request that has ended: whole, to be asked for again range by
// range, or the end of the differential fetching.
void finish_request(transfer &t, CURLcode code)
{
    fetcher &f = *t.owner;
    curl_multi_remove_handle(t.multi, t.curl.get());
    t.busy = false;
    bool whole = std::all_of(t.request.begin(), t.request.end(), [&](size_t i) { return f.complete[i]; });
    if (code == CURLE_OK && whole && (!t.reader || t.reader->finished()))
        return;
    long status = 0;
    if (t.info_error == CURLE_OK)
        t.info_error = curl_easy_getinfo(t.curl.get(), CURLINFO_RESPONSE_CODE, &status);
    bool several = t.request.size() > 1;
    if (t.info_error != CURLE_OK)
        fail(f, perform_error(t.info_error));
    else if (t.refused)
        fail(f, "a fetched piece was refused");
    else if (t.off_range)
        fail(f, "the server answered with a range that was not asked for");
    else if (several && (t.ignored || code == CURLE_HTTP_RETURNED_ERROR || (code == CURLE_OK && !t.reader)))
        use_single_ranges(f, t.request);
    else if (t.ignored)
        fail(f, "the server does not send ranges");
    else if (code == CURLE_HTTP_RETURNED_ERROR)
        fail(f, "the server answered " + std::to_string(status) + " to a range request");
    else if (t.reader && !t.reader->fault().empty())
        fail(f, "a malformed multipart body (" + t.reader->fault() + ")");
    else if (code != CURLE_OK)
        fail(f, perform_error(code));
    else
        fail(f, t.reader ? "a short multipart body" : "a short answer to a range request");
}

// Starts waiting requests on idle handles. False when one cannot start.
bool start_waiting(fetcher &f, std::vector<std::unique_ptr<transfer>> &pool)
{
    for (auto &t : pool) {
        if (t->busy || f.queue.empty())
            continue;
        std::vector<size_t> request = std::move(f.queue.front());
        f.queue.pop_front();
        ++f.result.requests;
        CURLcode rc = start_request(*t, std::move(request));
        if (rc != CURLE_OK) {
            fail(f, perform_error(rc));
            return false;
        }
    }
    return true;
}

std::string multi_error(CURLMcode code)
{
    return std::string("the transfers failed (") + curl_multi_strerror(code) + ")";
}

// Judges each request that has ended since the last look.
void finish_requests(fetcher &f, CURLM *multi)
{
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
        transfer *t = nullptr;
        if (curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&t)) != CURLE_OK || !t) {
            fail(f, "a finished transfer cannot be told apart");
            return;
        }
        if (msg->msg == CURLMSG_DONE)
            finish_request(*t, msg->data.result);
    }
}

// Runs the transfers until every range has come, one has failed, or the
// progress hook says stop.
void run(fetcher &f, CURLM *multi, std::vector<std::unique_ptr<transfer>> &pool,
         range_progress_fn progress, void *progress_data)
{
    using clock = std::chrono::steady_clock;
    auto reported_at = clock::now();
    uint64_t reported = 0;
    // Each connection's bytes count alike, and only the package's: those of
    // a redirect's body, which a server could send for ever, never reach
    // the sink.
    stall_watch stall(transfer_kind::package);
    while (f.result.status == fetch_status::done && start_waiting(f, pool) &&
           std::any_of(pool.begin(), pool.end(), [](const auto &t) { return t->busy; })) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
            fail(f, multi_error(mc));
            break;
        }
        if (stall.stalled(static_cast<long long>(f.delivered))) {
            fail(f, "the package came at under 1 byte/s for " +
                        std::to_string(settings.limits.package_stall_seconds) + " s");
            f.result.stalled = true;
            break;
        }
        finish_requests(f, multi);
        // The window is drawn when bytes have come, and looked at for its
        // closing at least ten times a second even when none come.
        if (progress && (f.now != reported || clock::now() - reported_at >= std::chrono::milliseconds(100))) {
            reported = f.now;
            reported_at = clock::now();
            if (progress(progress_data, static_cast<double>(f.total), static_cast<double>(f.now), 0, 0) != 0) {
                f.result.status = fetch_status::abandoned;
                break;
            }
        }
        if (f.result.status != fetch_status::done || running == 0)
            continue;
        if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, poll_milliseconds, nullptr); mc != CURLM_OK)
            fail(f, multi_error(mc));
    }
}

}  // namespace

fetch_result fetch_ranges(const char *url, const std::vector<byte_range> &ranges, uint64_t file_size,
                          const range_sink &sink, range_progress_fn progress, void *progress_data)
{
    fetcher f{url, ranges, file_size, sink, std::vector<uint64_t>(ranges.size()),
              std::vector<uint64_t>(ranges.size()), std::vector<char>(ranges.size()), 0, 0, 0, {}, {}};
    for (const byte_range &r : ranges)
        f.total += r.length;
    if (ranges.empty())
        return f.result;
    const range_fetch_settings &fetching = settings.range_fetching;
    size_t transfers = std::max<size_t>(1, fetching.transfers);
    size_t per_request = std::clamp<size_t>((ranges.size() + transfers - 1) / transfers, 1,
                                            std::max<size_t>(1, fetching.ranges_per_request));
    plan_requests(f, per_request, transfers);

    MultiHandle multi(curl_multi_init(), curl_multi_cleanup);
    // Declared after the multi handle, so destroyed first: each handle
    // leaves the multi handle before either is cleaned up.
    std::vector<std::unique_ptr<transfer>> pool;
    for (size_t i = 0; multi && i < transfers; ++i) {
        pool.push_back(std::make_unique<transfer>(&f, multi.get()));
        if (!pool.back()->curl) {
            pool.clear();
            break;
        }
    }
    if (pool.empty()) {
        fail(f, "no transfer could be set up");
        return f.result;
    }
    run(f, multi.get(), pool, progress, progress_data);
    if (f.result.status == fetch_status::done && progress)
        progress(progress_data, static_cast<double>(f.total), static_cast<double>(f.now), 0, 0);
    return f.result;
}
