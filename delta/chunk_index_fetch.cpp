#include "delta/chunk_index_fetch.h"

#include "common/sha256.h"
#include "delta/waited_transfer.h"
#include "transfer/transfer.h"

#include <memory>

namespace {

// Far beyond the index of any package worth upgrading (some 40 GiB); a
// document naming more would have the updater hold it all in memory.
constexpr long long largest_index = 64 << 20;

struct index_sink {
    std::string body;
    size_t limit;
    bool over = false;
};

// What the index's progress function watches: a stall, the window's word
// and the index's time.
struct index_watch {
    stall_watch stall{transfer_kind::package};
    waited_transfer waited;
};

size_t index_write_cb(char *data, size_t size, size_t count, void *p)
{
    auto *sink = static_cast<index_sink *>(p);
    size_t length = size * count;
    if (sink->body.size() + length > sink->limit) {
        sink->over = true;
        return 0;
    }
    try {
        sink->body.append(data, length);
    } catch (...) {
        return 0;
    }
    return length;
}

int index_progress_cb(void *p, curl_off_t, curl_off_t now, curl_off_t, curl_off_t)
{
    auto *watch = static_cast<index_watch *>(p);
    try {
        return watch->stall.stalled(now) || watch->waited.must_end(now) ? 1 : 0;
    } catch (...) {
        return 1;  // no memory to watch with: better ended than unbounded
    }
}

// The same rules as the package's transfers, bounded in time by the
// index's length.
CURLcode set_index_options(CURL *curl, const char *url, index_sink *sink, index_watch *watch)
{
    CURLcode rc = set_package_transfer_options(curl, url);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, index_progress_cb);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_XFERINFODATA, watch);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink->limit));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, index_write_cb);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
    return rc;
}

using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// curl_easy_perform, but with a look at the window's word ten times a
// second even while nothing comes (libcurl's own progress calls slow to one
// a second then), so that a closed window ends the index at once.
CURLcode perform_watched(CURL *curl, const window_word *word)
{
    if (!word)
        return curl_easy_perform(curl);
    MultiHandle multi(curl_multi_init(), curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
    for (int running = 1; running && !word->stop;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK ||
            (running && curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK)) {
            rc = CURLE_RECV_ERROR;
            break;
        }
    }
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE)
            rc = msg->data.result;
    }
    curl_multi_remove_handle(multi.get(), curl);
    return rc;
}

// Fetches url into sink. Returns the transfer's result, with the final
// answer's status in *status.
CURLcode fetch_into(const char *url, index_sink *sink, window_word *word, long *status)
{
    index_watch watch{.waited = waited_transfer(word, sink->limit)};
    CurlHandle curl = make_curl_handle();
    CURLcode rc = curl ? set_index_options(curl.get(), url, sink, &watch) : CURLE_FAILED_INIT;
    if (rc == CURLE_OK) {
        rc = stall_result(perform_watched(curl.get(), word), watch.stall);
        // Out of time, it timed out as one ended by libcurl's own limits does.
        if (rc == CURLE_ABORTED_BY_CALLBACK && watch.waited.late())
            rc = CURLE_OPERATION_TIMEDOUT;
    }
    if (rc == CURLE_OK || rc == CURLE_HTTP_RETURNED_ERROR) {
        if (CURLcode info = curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, status); info != CURLE_OK)
            rc = info;
    }
    return rc;
}

}  // namespace

namespace {

// The file named by url, size and sha256, fetched and checked; "" with
// the reason in *why when it cannot be had. `what` names it in the reason.
bool fetch_checked(const char *url, long long size, const char *sha256, const char *what, std::string *body,
                   std::string *why, window_word *word)
{
    const std::string the = std::string("the ") + what;
    if (!url[0] || size < 0 || !sha256[0]) {
        *why = "the version document gives no size or sha256 for " + the;
        return false;
    }
    if (size > largest_index) {
        *why = the + " named is larger than " + std::to_string(largest_index >> 20) + " MiB";
        return false;
    }
    index_sink sink{"", static_cast<size_t>(size)};
    long status = 0;
    CURLcode rc = fetch_into(url, &sink, word, &status);
    if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
        *why = the + " is larger than the " + std::to_string(size) + " bytes named";
    } else if (rc == CURLE_HTTP_RETURNED_ERROR || (rc == CURLE_OK && (status < 200 || status > 299))) {
        // A redirect that names no place to go brings its own page, not the index.
        *why = the + " was answered with status " + std::to_string(status);
    } else if (rc != CURLE_OK) {
        *why = the + " could not be fetched (" + std::to_string(rc) + " " + curl_easy_strerror(rc) + ")";
    } else if (sink.body.size() != static_cast<size_t>(size)) {
        *why = the + " is " + std::to_string(sink.body.size()) + " bytes, not the " + std::to_string(size) +
               " named";
    } else if (sha256_hex(sink.body) != sha256) {
        *why = the + "'s sha256 is not the one named";
    } else {
        *body = std::move(sink.body);
        return true;
    }
    return false;
}

}  // namespace

std::optional<chunk_index> fetch_chunk_index(const package_facts &expect, std::string *why, window_word *word)
{
    std::string body;
    if (!fetch_checked(expect.index_url, expect.index_size, expect.index_sha256, "index", &body, why, word))
        return std::nullopt;
    const char *fault = "";
    if (std::optional<chunk_index> index = read_chunk_index(body, &fault))
        return index;
    // Well formed, maybe, but cut in a way this updater cannot repeat.
    if (fault == unknown_chunker)
        *why = "the index names a chunker this updater does not know";
    else
        *why = std::string("the index is malformed (") + fault + ")";
    return std::nullopt;
}

std::optional<compact_index> fetch_compact_index(const package_facts &expect, std::string *why,
                                                 window_word *word)
{
    std::string body;
    if (!fetch_checked(expect.compact_index_url, expect.compact_index_size, expect.compact_index_sha256,
                       "compact index", &body, why, word))
        return std::nullopt;
    const char *fault = "";
    if (std::optional<compact_index> index = read_compact_index(body, &fault))
        return index;
    if (fault == unknown_chunker)
        *why = "the compact index names a chunker this updater does not know";
    else
        *why = std::string("the compact index is malformed (") + fault + ")";
    return std::nullopt;
}
