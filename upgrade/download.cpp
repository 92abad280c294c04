// libcurl's double-argument progress callback is the one this module uses.
#define CURL_DISABLE_DEPRECATION

#include "download.h"

#include "console.h"
#include "hasher.h"
#include "own_file.h"
#include "partial.h"
#include "transfer.h"
#include "widgets.h"


#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

std::string package_ca_file;

namespace {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Fewer, larger chunks: fewer writes and fewer progress reports to draw.
constexpr long receive_buffer_bytes = 512 * 1024;
constexpr long max_redirects = 20;

bool can_be_a_file(const char *path)
{
    std::string_view name(path);
    name = name.substr(name.rfind('/') + 1);
    return !name.empty() && name != "." && name != ".." && may_take_name(path);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Keeps the validators of the response being received: each redirect's
// response starts afresh, so the final response's are what remains.
size_t dl_header_cb(char *data, size_t size, size_t count, void *sink_data)
{
    auto *sink = static_cast<package_sink *>(sink_data);
    std::string_view line(data, size * count);
    auto value = [&](size_t from) {
        std::string_view v = line.substr(from);
        size_t begin = v.find_first_not_of(" \t");
        size_t end = v.find_last_not_of(" \t\r\n");
        return begin == std::string_view::npos ? std::string() : std::string(v.substr(begin, end - begin + 1));
    };
    try {
        if (starts_with_nocase(line, "HTTP/")) {
            sink->etag.clear();
            sink->last_modified.clear();
            sink->range_start = -1;
        } else if (starts_with_nocase(line, "Content-Range:")) {
            // "bytes 1000-4095/4096": where the body the server sends begins.
            std::string range = value(14);
            if (starts_with_nocase(range, "bytes "))
                sink->range_start = strtoll(range.c_str() + 6, nullptr, 10);
        } else if (starts_with_nocase(line, "ETag:")) {
            sink->etag = value(5);
        } else if (starts_with_nocase(line, "Last-Modified:")) {
            sink->last_modified = value(14);
        }
    } catch (...) {
        return 0;
    }
    return line.size();
}

// A range request may only rest on a strong validator.
std::string validator_of(const package_sink &sink)
{
    if (!sink.etag.empty() && sink.etag.rfind("W/", 0) != 0)
        return sink.etag;
    return sink.last_modified;
}

CURLcode set_download_options(CURL *curl, const char *url, package_sink *sink)
{
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, url);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dl_write_cb);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, dl_header_cb);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HEADERDATA, sink);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, progress_callback);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PROGRESSDATA, sink);
    // The URL comes from the network: no file://, no other scheme, not even
    // through a redirect; an error page is no package; a redirect loop ends.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Nor may a redirect take an https download to plain http, where anyone
    // on the way could change it.
    const char *redirect_to = starts_with_nocase(url, "https:") ? "https" : "http,https";
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirect_to);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    if (rc == CURLE_OK && !package_ca_file.empty())
        rc = curl_easy_setopt(curl, CURLOPT_CAINFO, package_ca_file.c_str());
    if (rc == CURLE_OK) rc = set_transfer_limits(curl);
    // The window stays responsive during the download, so a slow link may
    // take its time; only a stall ends it.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.package_stall_seconds);
    return rc;
}

// Adds the bytes already in the part to the running hash. They are read
// through the descriptor that was checked when the part was opened, not by
// opening its name again.
bool hash_part(FILE *part, long long length, background_sha256 *sha256)
{
    std::string buffer(1 << 20, '\0');
    long long at = 0;
    while (at < length) {
        ssize_t n = pread(fileno(part), buffer.data(), std::min<long long>(length - at, buffer.size()), at);
        if (n <= 0 || !sha256->add(buffer.data(), static_cast<size_t>(n)))
            return false;
        at += n;
    }
    return true;
}

// One transfer into the part: from its end, when it holds bytes, on the
// condition (If-Range) that the package is still the one they came from; a
// server that finds it changed sends it whole, and dl_write_cb starts over.
CURLcode transfer(CURL *curl, const char *url, package_sink *sink, const partial_download &part)
{
    curl_easy_reset(curl);
    CURLcode rc = set_download_options(curl, url, sink);
    HeaderList headers(nullptr, curl_slist_free_all);
    if (rc == CURLE_OK && part.offset > 0) {
        std::string range = "Range: bytes=" + std::to_string(part.offset) + "-";
        headers.reset(curl_slist_append(nullptr, range.c_str()));
        curl_slist *list = headers ? curl_slist_append(headers.get(), ("If-Range: " + part.validator).c_str()) : nullptr;
        rc = list ? curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list) : CURLE_OUT_OF_MEMORY;
    }
    return rc == CURLE_OK ? curl_easy_perform(curl) : rc;
}

// The server could not serve the range asked for: the part is of no use.
bool range_refused(CURL *curl, CURLcode rc, const package_sink &sink)
{
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return sink.range_mismatch || (rc == CURLE_HTTP_RETURNED_ERROR && status == 416);
}

// At the first byte of a resumed transfer's body: a 206 from where the part
// ends continues it; a 200 brings the package whole, so the part starts over.
bool continue_or_restart(package_sink *sink)
{
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 206) {
        sink->range_mismatch = sink->range_start != sink->resumed;
        return !sink->range_mismatch;
    }
    sink->written = sink->resumed = 0;
    return fflush(sink->file) == 0 && ftruncate(fileno(sink->file), 0) == 0 &&
           (!sink->sha256 || sink->sha256->restart());
}

// Failures of the connection, after which the bytes received are still good.
bool worth_resuming(CURLcode rc)
{
    switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return true;
    default:
        return false;
    }
}

// Whether the finished transfer delivered what the document promised; when
// not, prints the one line that says what failed.
bool transfer_succeeded(CURLcode rc, const package_sink &sink, const package_facts *expect)
{
    if (sink.over_reserve) {
        console_printf("package download stopped: the disk would drop below its reserve of %lld MiB.\n",
                       sink.space.reserve >> 20);
        return false;
    }
    if (sink.over_limit) {
        console_printf("package size mismatch: more than the %lld bytes promised.\n", sink.limit);
        return false;
    }
    if (rc != CURLE_OK) {
        console_printf("perform error : %d %s\n", rc, curl_easy_strerror(rc));
        return false;
    }
    if (sink.limit >= 0 && sink.written != sink.limit) {
        console_printf("package size mismatch: expected %lld bytes, got %lld.\n", sink.limit,
                       sink.written);
        return false;
    }
    if (sink.sha256) {
        std::string got = sink.sha256->finish();
        if (got != expect->sha256) {
            console_printf("package sha256 mismatch: expected %s, got %s.\n", expect->sha256,
                           got.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int get_download_filename_from_url(const char *url, char (&name_out)[package_name_size])
{
    const char *slash = strrchr(url, '/');
    if (!slash || strlen(slash + 1) >= package_name_size) {
        console_printf("have no find fille name.\n");
        return -1;
    }
    strcpy(name_out, slash + 1);
    return 0;
}

size_t dl_write_cb(char *chunk, size_t size, size_t count, void *data)
{
    auto *sink = static_cast<package_sink *>(data);
    size_t length = size * count;
    if (!sink->started) {
        sink->started = true;
        if (sink->resumed > 0 && !continue_or_restart(sink))
            return 0;
    }
    // Only the final response's body arrives here, so its announced length
    // is the package's (or its rest): one beyond the promise fails before
    // any byte is kept.
    curl_off_t announced = -1;
    if (sink->limit >= 0 && sink->written == sink->resumed)
        curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (sink->limit >= 0 && (sink->resumed + announced > sink->limit ||
                             sink->written + static_cast<long long>(length) > sink->limit)) {
        sink->over_limit = true;
        return 0;
    }
    // A promised size bounds what is written; without one only the disk does.
    if (sink->limit < 0 && !room_for(fileno(sink->file), length, &sink->space)) {
        sink->over_reserve = true;
        return 0;
    }
    size_t done = fwrite(chunk, 1, length, sink->file);
    // Hashed on its own thread while the next chunk arrives.
    try {
        if (sink->sha256 && !sink->sha256->add(chunk, done))
            return 0;
    } catch (...) {
        return 0;
    }
    sink->written += static_cast<long long>(done);
    return done;
}

std::string progress_text(double now, double total)
{
    if (total <= 0)
        return "download";
    // The product first: 29 of 100 bytes is 29 %, not 28.
    int percent = static_cast<int>(std::min(100.0, 100.0 * now / total));
    char text[16];
    snprintf(text, sizeof text, "download %2d%%", percent);
    return text;
}

int progress_callback(void *data, double dltotal, double dlnow, double, double)
{
    if (window_closed())
        return 1;
    if (dlnow == 0)
        return 0;
    // A resumed transfer counts only its rest; the bar shows the whole.
    double resumed = data ? static_cast<double>(static_cast<package_sink *>(data)->resumed) : 0;
    if (dltotal > 0)
        dltotal += resumed;
    dlnow += resumed;
    pulse_bar();
    if (dltotal > 0)
        set_bar_fraction(std::min(1.0, dlnow / dltotal));
    set_bar_text(progress_text(dlnow, dltotal).c_str());
    widget_refresh();
    return window_closed() ? 1 : 0;
}

int downloadfile_from_url(const char *url, const char *path, const package_facts *expect)
{
    const long long limit = expect ? expect->size : -1;
    // Only a part that the hash will check whole may be resumed: bytes put
    // in it by anyone else would otherwise reach the install script.
    const bool checked_whole = expect && expect->sha256[0];
    partial_download part;
    if (!can_be_a_file(path) || !open_partial(url, path, limit, checked_whole, &part)) {
        console_printf("fopen fail.\n");
        return -1;
    }
    CurlHandle curl = make_curl_handle();
    std::unique_ptr<background_sha256> sha256;
    package_sink sink{part.file, nullptr, curl.get(), part.offset, part.offset, limit};
    auto start_hash = [&](long long prefix) {
        if (!expect || !expect->sha256[0])
            return true;
        try {
            sha256 = std::make_unique<background_sha256>();
            sink.sha256 = sha256.get();
            return prefix == 0 || hash_part(part.file, prefix, sha256.get());
        } catch (...) {
            return false;  // no thread or no memory: the transfer fails
        }
    };

    CURLcode rc = curl && start_hash(part.offset) ? transfer(curl.get(), url, &sink, part) : CURLE_FAILED_INIT;
    if (part.offset > 0 && range_refused(curl.get(), rc, sink)) {
        // The server cannot serve the rest: start over.
        sink = {part.file, nullptr, curl.get(), 0, 0, limit};
        rc = restart_partial(&part) && start_hash(0) ? transfer(curl.get(), url, &sink, part)
                                                     : CURLE_WRITE_ERROR;
    }
    // Data still buffered may fail to reach the disk on close.
    if (!close_partial(&part) && rc == CURLE_OK)
        rc = CURLE_WRITE_ERROR;
    curl.reset();

    if (!transfer_succeeded(rc, sink, expect)) {
        if (checked_whole && worth_resuming(rc))
            keep_partial(&part, validator_of(sink));
        else
            discard_partial(&part);
        return -1;
    }
    if (!finish_partial(&part, path)) {
        console_printf("cannot move the download to %s.\n", path);
        discard_partial(&part);
        return -1;
    }
    discard_other_partials(path);
    return 0;
}
