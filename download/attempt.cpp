#include "download/attempt.h"

#include "common/fd_io.h"
#include "common/text.h"
#include "download/hasher.h"
#include "files/disk_reserve.h"
#include "transfer/transfer.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Where the body goes while it arrives. Built once per attempt; what the
// attempt finds out goes to its result.
struct package_sink {
    CURL *curl;
    part_file &file;
    const std::string &part_path;
    background_sha256 *sha256;      // null when no hash is to be checked
    download_progress_fn progress;  // null when nobody watches
    void *progress_data;            // handed to progress
    long long limit;                // the promised size, or -1
    long long resumed;              // bytes the part held when this response began
    attempt_result &result;         // .written counts the bytes in the part
    partial_download &part;         // whose tag names the bytes' validator
    space_watch space = {};
    bool room_made = false;          // the part a differential download left is gone
    stall_watch stall{transfer_kind::package};
    curl_off_t seen_total = 0, seen_now = 0;  // what libcurl last reported
    CURLcode info_error = CURLE_OK;  // a question to libcurl that failed mid-transfer
};

// A range may rest only on a strong validator: a strong ETag, else the
// date of the last change. A blank or malformed one is none.
std::string response_validator(CURL *curl)
{
    std::string etag = response_header(curl, "ETag");
    if (is_validator(etag) && etag.size() > 2 && etag.front() == '"' && etag.back() == '"')
        return etag;
    std::string date = response_header(curl, "Last-Modified");
    return is_validator(date) ? date : "";
}

// Where the final response's body begins in the package: N of
// "Content-Range: bytes N-M/T", or -1 when the header is missing or malformed.
long long range_start(CURL *curl)
{
    std::string range = response_header(curl, "Content-Range");
    if (!starts_with_nocase(range, "bytes ") || range.size() < 7 || range[6] < '0' || range[6] > '9')
        return -1;
    char *end = nullptr;
    long long start = strtoll(range.c_str() + 6, &end, 10);
    return *end == '-' ? start : -1;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// At the first byte of the body the response is complete but for its body:
// a 206 from where the part ends continues it; any other success brings the
// package whole, and the part starts over. False stops the transfer.
bool begin_body(package_sink *sink)
{
    long status = 0;
    sink->info_error = curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (sink->info_error != CURLE_OK)
        return false;
    // A redirect without a place to go, or any other answer that is no
    // success, brings a page about it, not the package: nothing of it may
    // reach the part.
    if (!is_success(status))
        return false;
    sink->result.reached_body = true;
    sink->result.validator = response_validator(sink->curl);
    if (sink->resumed > 0 && status == 206) {
        sink->result.range_refused = range_start(sink->curl) != sink->resumed;
        if (sink->result.range_refused)
            return false;
    } else if (sink->resumed > 0) {
        sink->resumed = sink->result.written = 0;
        if (!empty_part(sink->file) || (sink->sha256 && !sink->sha256->restart()))
            return false;
    }
    // Before the first byte: a part is never without the validator of what
    // it holds, however the updater ends.
    note_validator(&sink->part, sink->result.validator);
    return true;
}

// Whether `length` more bytes may be written: not past the promised size
// (or, without one, the disk's reserve). Sets the result's reason when not.
bool within_limits(package_sink *sink, size_t length)
{
    attempt_result &result = sink->result;
    if (sink->limit < 0) {
        result.over_reserve = !room_for(sink->file.fd(), length, &sink->space);
        // Once: the chunks a differential download kept are worth less than
        // the package itself.
        if (result.over_reserve && !sink->room_made) {
            sink->room_made = true;
            if (drop_differential_part(sink->part_path.c_str())) {
                sink->space = {};
                result.over_reserve = !room_for(sink->file.fd(), length, &sink->space);
            }
        }
        result.reserve = sink->space.reserve;
        return !result.over_reserve;
    }
    // The final response's announced length is the package's (or its
    // rest's): one beyond the promise fails before any byte is kept.
    curl_off_t announced = -1;
    if (result.written == sink->resumed) {
        sink->info_error = curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (sink->info_error != CURLE_OK)
            return false;
    }
    result.over_limit = sink->resumed + announced > sink->limit ||
                        result.written + static_cast<long long>(length) > sink->limit;
    return !result.over_limit;
}

// libcurl's progress function: ends a stalled transfer, and reports to the
// caller counting the whole package, the bytes kept from an earlier try
// included.
int report_progress(void *data, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    auto *sink = static_cast<package_sink *>(data);
    sink->seen_total = dltotal;
    sink->seen_now = dlnow;
    try {
        if (sink->stall.stalled(dlnow))
            return 1;
    } catch (...) {
        return 1;
    }
    if (!sink->progress)
        return 0;
    double resumed = static_cast<double>(sink->resumed);
    double total = dltotal > 0 ? static_cast<double>(dltotal) + resumed : 0;
    double now = dlnow > 0 ? static_cast<double>(dlnow) + resumed : 0;
    return sink->progress(sink->progress_data, total, now, 0, 0);
}

// Between libcurl's own calls, which come once a second while the server
// is silent: the window hears again of what was last reported.
int report_meanwhile(void *data)
{
    auto *sink = static_cast<package_sink *>(data);
    return report_progress(sink, sink->seen_total, sink->seen_now, 0, 0);
}

CURLcode set_download_options(CURL *curl, const char *url, package_sink *sink)
{
    CURLcode rc = set_package_transfer_options(curl, url);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dl_write_cb);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, report_progress);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_XFERINFODATA, sink);
    return rc;
}

// Asks for the bytes after the part's, and only while the package is the
// one they came from (If-Range): a server that finds it changed sends it
// whole. The validator was checked when it was read: one printable line.
CURLcode ask_for_rest(CURL *curl, const partial_download &part, HeaderList *headers)
{
    std::string range = std::to_string(part.offset) + "-";
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    if (rc != CURLE_OK)
        return rc;
    headers->reset(curl_slist_append(nullptr, ("If-Range: " + part.validator).c_str()));
    return *headers ? curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers->get()) : CURLE_OUT_OF_MEMORY;
}

// Adds the bytes already in the part to the running hash. They are read
// through the descriptor that was checked when the part was opened, not by
// opening its name again.
bool hash_part(const part_file &file, long long length, background_sha256 *sha256)
{
    std::string buffer(1 << 20, '\0');
    for (long long at = 0; at < length;) {
        size_t n = static_cast<size_t>(std::min<long long>(length - at, buffer.size()));
        if (!pread_all(file.fd(), buffer.data(), n, static_cast<uint64_t>(at)) || !sha256->add(buffer.data(), n))
            return false;
        at += static_cast<long long>(n);
    }
    return true;
}

// The hash of the package so far, or null when none is to be checked.
// Throws when no thread or no memory can be had.
std::unique_ptr<background_sha256> start_hash(const partial_download &part, const package_facts *expect)
{
    if (!expect || !expect->sha256[0])
        return nullptr;
    auto sha256 = std::make_unique<background_sha256>();
    if (part.offset > 0 && !hash_part(part.file, part.offset, sha256.get()))
        throw std::runtime_error("cannot hash the kept bytes");
    return sha256;
}

}  // namespace

size_t dl_write_cb(char *chunk, size_t size, size_t count, void *data)
{
    auto *sink = static_cast<package_sink *>(data);
    size_t length = size * count;
    try {
        if (!sink->result.reached_body && !begin_body(sink))
            return 0;
        if (!within_limits(sink, length) || !append_to_part(sink->file, chunk, length))
            return 0;
        // Hashed on its own thread while the next chunk arrives.
        if (sink->sha256 && !sink->sha256->add(chunk, length))
            return 0;
    } catch (...) {
        return 0;  // no memory for a header's value, or for the hash
    }
    sink->result.written += static_cast<long long>(length);
    return length;
}

attempt_result run_attempt(CURL *curl, const char *url, partial_download &part,
                           const package_facts *expect, download_progress_fn progress,
                           void *progress_data)
{
    attempt_result result;
    result.written = part.offset;
    std::unique_ptr<background_sha256> sha256;
    try {
        sha256 = start_hash(part, expect);
    } catch (...) {
        result.code = CURLE_FAILED_INIT;  // no thread or no memory: the transfer fails
        return result;
    }
    package_sink sink{curl, part.file, part.part_path, sha256.get(), progress, progress_data,
                      expect ? expect->size : -1, part.offset, result, part};
    curl_easy_reset(curl);
    HeaderList headers(nullptr, curl_slist_free_all);
    result.code = set_download_options(curl, url, &sink);
    if (result.code == CURLE_OK && part.offset > 0)
        result.code = ask_for_rest(curl, part, &headers);
    if (result.code == CURLE_OK)
        result.code = stall_result(perform_answering(curl, report_meanwhile, &sink), sink.stall);
    if (sink.info_error != CURLE_OK)
        result.code = sink.info_error;

    long status = 0;
    if (CURLcode rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status); rc != CURLE_OK) {
        // Whether the answer was a success is unknown: it is not taken.
        if (result.code == CURLE_OK)
            result.code = rc;
        return result;
    }
    result.status = status;
    // libcurl fails only 4xx and 5xx; an answer it ended without a success
    // (a 3xx it could not follow) fails the same way, body or not.
    if ((result.code == CURLE_OK || (result.code == CURLE_WRITE_ERROR && !result.reached_body)) &&
        !is_success(status))
        result.code = CURLE_HTTP_RETURNED_ERROR;
    if (part.offset > 0 && result.code == CURLE_HTTP_RETURNED_ERROR && status == 416)
        result.range_refused = true;
    if (result.code == CURLE_OK && sha256)
        result.sha256 = sha256->finish();
    return result;
}
