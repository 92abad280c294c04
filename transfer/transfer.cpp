#include "transfer/transfer.h"

#include "common/settings.h"
#include "common/text.h"

#include <memory>

namespace {

// Fewer, larger chunks: fewer writes and fewer progress reports to draw.
constexpr long receive_buffer_bytes = 512 * 1024;
constexpr long max_redirects = 20;

// No sample is taken closer than this to the one before, so that a fast
// transfer, which reports its progress thousands of times a second, keeps
// few of them.
constexpr std::chrono::milliseconds sample_spacing{250};

int watch_progress_cb(void *watch, curl_off_t, curl_off_t now, curl_off_t, curl_off_t)
{
    try {
        return static_cast<stall_watch *>(watch)->stalled(now) ? 1 : 0;
    } catch (...) {
        return 1;  // no memory to watch with: better ended than unbounded
    }
}

}  // namespace

const char *user_agent()
{
    return "upgrade/" UPGRADE_VERSION;
}

CURLcode set_transfer_basics(CURL *curl)
{
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent());
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.limits.connect_seconds);
    // Time-outs must not raise signals in a GUI program.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    return rc;
}

CURLcode set_package_transfer_options(CURL *curl, const char *url)
{
    CURLcode rc = set_transfer_basics(curl);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_URL, url);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // The URL comes from the network: no file://, no other scheme, not even
    // through a redirect; a redirect loop ends.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
    // Nor may a redirect take an https transfer to plain http, where anyone
    // on the way could change what comes.
    const char *redirect_to = starts_with_nocase(url, "https:") ? "https" : "http,https";
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirect_to);
    // An error page is no package, nor any piece of one.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    if (rc == CURLE_OK && !settings.package_ca_file.empty())
        rc = curl_easy_setopt(curl, CURLOPT_CAINFO, settings.package_ca_file.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    return rc;
}

stall_watch::stall_watch(transfer_kind kind, clock::time_point start)
    : limit_(kind == transfer_kind::package ? settings.limits.package_stall_seconds
                                             : settings.limits.document_stall_seconds)
{
    restart(0, start);
}

void stall_watch::restart(long long bytes, clock::time_point now)
{
    samples_.assign(1, sample{now, bytes});
}

bool stall_watch::stalled(long long bytes, clock::time_point now)
{
    if (bytes < samples_.back().bytes)
        restart(bytes, now);
    // A sample asked for too soon is not taken, rather than taking the
    // place of the newest: moved forward at every look, the newest would
    // never grow old enough to judge by, and a watch asked ten times a
    // second would never fire. Skipped ones only make the watch fire up to
    // one spacing late, never early.
    if (now - samples_.back().at >= sample_spacing)
        samples_.push_back({now, bytes});
    while (samples_.size() > 1 && samples_[1].at <= now - limit_)
        samples_.pop_front();
    const sample &first = samples_.front();
    // Under 1 byte/s for limit_ seconds: fewer than limit_ bytes since a
    // moment at least that long ago.
    fired_ = first.at <= now - limit_ && bytes - first.bytes < limit_.count();
    return fired_;
}

CURLcode watch_for_stalls(CURL *curl, stall_watch *watch)
{
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_progress_cb);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_XFERINFODATA, watch);
    return rc;
}

CURLcode stall_result(CURLcode rc, const stall_watch &watch)
{
    return rc == CURLE_ABORTED_BY_CALLBACK && watch.fired() ? CURLE_OPERATION_TIMEDOUT : rc;
}

std::string response_header(CURL *curl, const char *name)
{
    curl_header *header = nullptr;
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header->amount != 1)
        return "";
    return header->value;
}

CURLcode perform_answering(CURL *curl, int (*meanwhile)(void *), void *data)
{
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    for (int running = 1; running;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK ||
            (running && curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK)) {
            rc = CURLE_RECV_ERROR;
            break;
        }
        if (running && meanwhile(data) != 0) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
    }
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && rc == CURLE_OK)
            rc = msg->data.result;
    }
    curl_multi_remove_handle(multi.get(), curl);
    return rc;
}
