/*
 * Downloads the version document into memory and sorts the outcome into a body or a refusal. The
 * fetch sets up one curl handle, and libcurl then passes each chunk to the write callback, which
 * fills a version_body shared with the caller. Transfer errors are judged first, then the HTTP
 * status, then an empty body, so the earliest cause is the one reported. The last function prints
 * that refusal and reduces the result to an optional.
 */
#include "check/version_fetch.h"

#include "common/console.h"
#include "common/settings.h"
#include "common/translatable.h"
#include "transfer/failure_text.h"
#include "transfer/transfer.h"

#include <string>

size_t get_version_write_cb(char *chunk, size_t size, size_t count, void *collected)
{
    auto *body = static_cast<version_body *>(collected);
    size_t length = size * count;
    // Checked before appending, so the text never grows past the limit; a body of exactly
    // document_bytes still passes.
    if (body->text.size() + length > static_cast<size_t>(settings.limits.document_bytes)) {
        body->too_large = true;
        return 0;
    }
    // An exception must not unwind through libcurl's C frames, so it ends here and the 0 makes
    // libcurl abort the transfer.
    try {
        body->text.append(chunk, length);
    } catch (...) {
        console_printf("malloc pstr fail.\n");
        return 0;
    }
    return length;
}

namespace {

// Each option is set only while rc is still CURLE_OK, so the first failure skips the rest and
// nothing is sent. The handle keeps pointers to stall and body, so both must live until the
// transfer ends.
CURLcode fetch(CURL *curl, const char *url, version_body *body)
{
    stall_watch stall(transfer_kind::document);
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, url);
    // As for the package: no file://, ftp://, gopher:// or dict:// document.
    // The command line refuses them already; this holds for every caller,
    // upgrade-publish verify too.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, get_version_write_cb);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    if (rc == CURLE_OK)
        rc = set_transfer_basics(curl);
    if (rc == CURLE_OK)
        rc = watch_for_stalls(curl, &stall);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_TIMEOUT, settings.limits.document_seconds);
    // Refuses an announced length at once; the sink catches bodies without one.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                              static_cast<curl_off_t>(settings.limits.document_bytes));
    if (rc != CURLE_OK)
        return rc;
    rc = stall_result(curl_easy_perform(curl), stall);
    // The sink's abort would read as a disk error; name the real cause.
    return body->too_large ? CURLE_FILESIZE_EXCEEDED : rc;
}

refusal transfer_failed(CURLcode rc, const char *words)
{
    return refuse(words, "get version json perform error : %d %s\n", rc, curl_easy_strerror(rc));
}

// An error page or a redirect is no document; a publisher reading the
// console should see which it was, and where a redirect points.
std::optional<refusal> refused_answer(CURL *curl)
{
    long status = 0;
    if (CURLcode rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status); rc != CURLE_OK)
        return transfer_failed(rc, transfer_failure_text(rc));
    const std::string words = "server answered " + std::to_string(status);
    // A 304 lands here too; without a Location header libcurl leaves the redirect URL null, and
    // the line says "nowhere".
    if (status >= 300 && status < 400) {
        char *location = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK)
            location = nullptr;
        return refuse(words.c_str(),
                      "get version json http status %ld: redirected to %s, not followed.\n", status,
                      location ? location : "nowhere");
    }
    if (status >= 400)
        return refuse(words.c_str(), "get version json http status %ld.\n", status);
    return std::nullopt;
}

}  // namespace

std::variant<std::string, refusal> fetch_version_document(const char *url)
{
    version_body body;
    // Stays in place when no handle could be made, so the error return below also keeps a null
    // handle from refused_answer.
    CURLcode rc = CURLE_FAILED_INIT;
    CurlHandle curl = make_curl_handle();
    if (curl)
        rc = fetch(curl.get(), url, &body);
    if (rc != CURLE_OK)
        return transfer_failed(rc, rc == CURLE_FILESIZE_EXCEEDED ? "document too large"
                                                                 : transfer_failure_text(rc));
    // Asked before the empty check, so a 404 without a body is refused as "server answered 404",
    // not as an empty answer.
    if (std::optional<refusal> refused = refused_answer(curl.get()))
        return *std::move(refused);
    if (body.text.empty())
        return refusal{"", N_("empty answer")};
    return std::move(body.text);
}

std::optional<std::string> get_version_jsonstr_from_url(const char *url)
{
    std::variant<std::string, refusal> fetched = fetch_version_document(url);
    if (const refusal *refused = std::get_if<refusal>(&fetched)) {
        say(*refused);
        return std::nullopt;
    }
    return std::get<std::string>(std::move(fetched));
}
