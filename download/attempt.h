// One transfer of a package into its part file: from where the kept bytes
// end, on the condition that the package is still the one they came from,
// or from the start.
#pragma once

#include "common/upgrade_globals.h"
#include "download/partial.h"
#include "download/progress.h"

#include <curl/curl.h>

#include <cstddef>
#include <string>

// What one attempt came to.
struct attempt_result {
    CURLcode code = CURLE_OK;
    long status = 0;             // the final response's HTTP status; 0 when none came
    bool reached_body = false;   // a body began: the part now holds this response's bytes
    bool range_refused = false;  // the server cannot send the rest asked for
    bool over_limit = false;     // the body would pass the promised size
    bool over_reserve = false;   // the body would leave less than the disk's reserve free
    long long reserve = 0;       // that reserve, in bytes
    long long written = 0;       // bytes in the part, kept ones included
    std::string validator;       // the response's strong validator; "" when it gave none
    std::string sha256;          // of the whole part, when hashed and complete; "" else
};

// Transfers url into part.file, from part.offset when that is not 0 (with
// part.validator as the condition). Hashes the whole file when `expect`
// names a SHA-256, stops at the size it promises, reports progress through
// `progress` (with `progress_data`) when given. Never prints.
attempt_result run_attempt(CURL *curl, const char *url, partial_download &part,
                           const package_facts *expect, download_progress_fn progress,
                           void *progress_data);

// libcurl body sink for the attempt whose sink is at `sink`: writes the
// chunk to the part and hashes it. Returns the bytes written; 0 aborts the
// transfer (a failed write, a body beyond the promised size or the disk's
// reserve, or a range that does not continue the part).
size_t dl_write_cb(char *chunk, size_t size, size_t count, void *sink);
