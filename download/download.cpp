// A download in four steps: open the part kept from an earlier try (or a
// fresh one), transfer into it, judge what arrived, then give it the
// package's name, or keep it for the next try, or drop it.
#include "download/download.h"

#include "common/console.h"
#include "common/refusal.h"
#include "common/translatable.h"
#include "download/attempt.h"
#include "download/finish.h"
#include "download/partial.h"
#include "files/disk_reserve.h"
#include "files/own_file.h"
#include "transfer/failure_text.h"
#include "transfer/transfer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

// Why the last download failed: its console line, and its words for the
// window.
refusal failure;

// Keeps why the download failed and says it.
void fail(refusal why)
{
    failure = std::move(why);
    say(failure);
}

bool can_be_a_file(const char *path)
{
    std::string_view name(path);
    name = name.substr(name.rfind('/') + 1);
    return !name.empty() && name != "." && name != ".." && may_take_name(path);
}

// One attempt, and when the server cannot send the rest that was asked
// for, a second one for the whole package.
attempt_result transfer(CURL *curl, const char *url, partial_download &part,
                        const package_facts *expect, download_progress_fn progress, void *progress_data)
{
    attempt_result result;
    if (!curl) {
        result.code = CURLE_FAILED_INIT;
        return result;
    }
    result = run_attempt(curl, url, part, expect, progress, progress_data);
    if (part.offset > 0 && result.range_refused) {
        if (!restart_partial(&part)) {
            result.code = CURLE_WRITE_ERROR;
            return result;
        }
        result = run_attempt(curl, url, part, expect, progress, progress_data);
    }
    return result;
}

// Whether the transfer ended well; when not, says what failed.
bool judge(const attempt_result &result, const package_facts *expect)
{
    if (result.over_reserve) {
        fail(refuse("disk nearly full",
                    "package download stopped: the disk would drop below its reserve of %lld MiB.\n",
                    result.reserve >> 20));
        return false;
    }
    if (result.over_limit) {
        fail(refuse("wrong size", "package size mismatch: more than the %lld bytes promised.\n", expect->size));
        return false;
    }
    if (result.code != CURLE_OK) {
        const std::string words = result.code == CURLE_HTTP_RETURNED_ERROR && result.status > 0
                                      ? "HTTP " + std::to_string(result.status)
                                      : transfer_failure_text(result.code);
        fail(refuse(words.c_str(), "perform error : %d %s\n", result.code, curl_easy_strerror(result.code)));
        return false;
    }
    return true;
}

// Says why a download that arrived may not take its name.
void report_finish(finish_fault fault, const attempt_result &result, const package_facts *expect,
                   const char *path)
{
    switch (fault) {
    case finish_fault::none:
        break;
    case finish_fault::size:
        fail(refuse("wrong size", "package size mismatch: expected %lld bytes, got %lld.\n", expect->size,
                    result.written));
        break;
    case finish_fault::sha256:
        fail(refuse("wrong checksum", "package sha256 mismatch: expected %s, got %s.\n", expect->sha256,
                    result.sha256.c_str()));
        break;
    case finish_fault::name:
        // Another user's file there has a line of its own.
        fail(report_taken_name(path) ? refusal{"", "cannot save the package"}
                                     : refuse("cannot save the package", "cannot move the download to %s.\n", path));
        break;
    }
}

// Whether the rest of a package of promised size fits above the disk's
// reserve, checked before anything is fetched; the part a differential
// download left goes when that makes the room. When not, the result says so.
bool room_for_rest(partial_download &part, const package_facts *expect, attempt_result *result)
{
    if (!expect || expect->size < 0)
        return true;  // measured as it arrives
    const long long rest = std::max(0LL, expect->size - part.offset);
    for (bool dropped = false;; dropped = true) {
        space_watch space;
        if (room_for(part.file.fd(), static_cast<size_t>(rest), &space))
            return true;
        result->over_reserve = true;
        result->reserve = space.reserve;
        if (dropped || !drop_differential_part(part.part_path.c_str()))
            return false;
        result->over_reserve = false;
    }
}

// The directory path lies in, whole, when this user cannot write it; ""
// when they can (or it cannot be told).
std::string unwritable_directory_of(const char *path)
{
    std::string dir = directory_of(path);
    if (dir.empty())
        dir = ".";
    if (faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0 || (errno != EACCES && errno != EROFS))
        return "";
    char resolved[PATH_MAX];
    return realpath(dir.c_str(), resolved) ? resolved : dir;
}

// Says why a name cannot be opened: another user's file there (which has a
// line of its own), or whatever else keeps it.
void report_open_failure(const char *path, const partial_download &part)
{
    const bool taken =
        report_taken_name(path) || (!part.part_path.empty() && report_taken_name(part.part_path.c_str()));
    if (taken) {
        fail({"", "cannot save the package"});
        return;
    }
    // Run from "/" or a folder of someone else's: the user can mend that
    // only once told which folder it was.
    const std::string dir = unwritable_directory_of(path);
    if (dir.empty()) {
        fail(refuse("cannot save the package", "fopen fail.\n"));
        return;
    }
    // The bar shows the whole name or none: cut, or in bytes the toolkit
    // would not take as text, it would name nothing.
    std::string words = "cannot save the package in " + dir;
    if (words.size() > refusal_words_limit ||
        !std::all_of(dir.begin(), dir.end(), [](char c) { return c >= ' ' && c <= '~'; }))
        words = N_("cannot save the package: cannot write the working directory");
    fail(refuse(words.c_str(),
                "fopen fail.\nthe working directory %s cannot be written: the package cannot be saved.\n",
                dir.c_str()));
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

// After a failure: keeps the part for the next try when that try can check
// it whole and the connection, not the package, failed; else drops it.
void keep_or_drop(partial_download &part, const attempt_result &result, bool checked_whole)
{
    if (!checked_whole || !worth_resuming(result.code)) {
        discard_partial(&part);
        return;
    }
    // A try that never reached a body (refused, silent until it timed out)
    // left the kept bytes as they were: their validator still holds.
    keep_partial(&part, result.reached_body ? result.validator : part.validator);
}

}  // namespace

const char *last_download_failure()
{
    return failure.words.c_str();
}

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

int downloadfile_from_url(const char *url, const char *path, const package_facts *expect,
                          download_progress_fn progress, void *progress_data)
{
    // Only a part that the hash will check whole may be resumed: bytes put
    // in it by anyone else would otherwise reach the install script.
    const bool checked_whole = expect && expect->sha256[0];
    failure = {};
    partial_download part;
    if (!can_be_a_file(path) ||
        !open_partial(url, path, expect ? expect->size : -1, checked_whole, &part)) {
        report_open_failure(path, part);
        return -1;
    }
    attempt_result result;
    if (!room_for_rest(part, expect, &result)) {
        judge(result, expect);
        // The bytes kept from an earlier try still hold; nothing else does.
        if (part.offset == 0)
            discard_partial(&part);
        return -1;
    }
    CurlHandle curl = make_curl_handle();
    result = transfer(curl.get(), url, part, expect, progress, progress_data);
    curl.reset();
    // Bytes that fail to reach the disk may show only on close.
    if (!part.file.close() && result.code == CURLE_OK)
        result.code = CURLE_WRITE_ERROR;

    if (!judge(result, expect)) {
        keep_or_drop(part, result, checked_whole);
        return -1;
    }
    finish_fault fault = finish_partial(&part, path, expect, result.written, result.sha256);
    if (fault != finish_fault::none) {
        report_finish(fault, result, expect, path);
        // A whole body that is not the package is no start for the next try.
        discard_partial(&part);
        return -1;
    }
    return 0;
}
