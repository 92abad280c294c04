// What every transfer shares: handle ownership, the name the updater gives
// servers, the time and size limits that keep a broken or hostile server
// from blocking the updater for ever, and the rules of a package's
// transfers.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

inline CurlHandle make_curl_handle()
{
    return CurlHandle(curl_easy_init(), curl_easy_cleanup);
}

// The two kinds of transfer, each with limits of its own.
enum class transfer_kind {
    document,  // the version document: small, fetched with the window frozen
    package,   // the package: large, drawn on the bar while it arrives
};

// What every request says it comes from: "upgrade/VERSION".
const char *user_agent();

// Sets what every transfer shares: the user agent, the connect time-out,
// no signals. Returns the first failing CURLcode, or CURLE_OK.
CURLcode set_transfer_basics(CURL *curl);

// Sets the options every transfer of a package or of its pieces shares, on
// top of the basics: the URL; http and https only, redirects too (at most
// 20), and from https only to https; an HTTP status of 400 or more as a
// failure; the trust store; a large receive buffer. The stall limit is the
// caller's, through a stall_watch. Returns the first failing CURLcode, or
// CURLE_OK.
CURLcode set_package_transfer_options(CURL *curl, const char *url);

// Ends a transfer that runs under 1 byte/s for the stall limit of its kind:
// fewer bytes than that many seconds in the last that many seconds.
// libcurl's own low-speed check averages over a few seconds, so that a
// transfer stopped short mid-body would run that much longer.
class stall_watch {
public:
    using clock = std::chrono::steady_clock;

    explicit stall_watch(transfer_kind kind, clock::time_point start = clock::now());

    // Whether the transfer has stalled, `bytes` being all it has brought so
    // far, asked at any rate. Bytes that go back (a redirect starts another
    // body) start the watch again.
    bool stalled(long long bytes, clock::time_point now = clock::now());

    // Whether stalled() has said so.
    bool fired() const { return fired_; }

private:
    struct sample {
        clock::time_point at;
        long long bytes;
    };
    void restart(long long bytes, clock::time_point now);

    std::chrono::seconds limit_;
    std::deque<sample> samples_;  // in time order; the first at or before now - limit_
    bool fired_ = false;
};

// Has libcurl ask `watch` about the transfer's body bytes: a stall aborts
// it. Not for a transfer with a progress function of its own, which asks
// the watch itself. Returns the first failing CURLcode, or CURLE_OK.
CURLcode watch_for_stalls(CURL *curl, stall_watch *watch);

// A transfer's result as the caller reports it: ended by the watch, it
// timed out as one ended by libcurl's own limits does.
CURLcode stall_result(CURLcode rc, const stall_watch &watch);

// curl_easy_perform, with `meanwhile` called between waits of at most
// 100 ms, even while nothing comes (libcurl's own progress calls slow to one
// a second then), so that a window, and a screen reader asking it, never
// waits long on the transfer. Its non-zero ends the transfer as
// CURLE_ABORTED_BY_CALLBACK.
CURLcode perform_answering(CURL *curl, int (*meanwhile)(void *), void *data);

// The value of the final response's header `name`, or "" when it sent none,
// or more than one: which of them would describe the package?
std::string response_header(CURL *curl, const char *name);
