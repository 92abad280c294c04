// Why a transfer failed, in the few words a window has room for. The
// console keeps libcurl's own code and text; a desktop user sees only this.
#pragma once

#include <curl/curl.h>

// A short lower-case phrase for a failed transfer's code: "no connection",
// "timed out", "connection lost", ... ; libcurl's own text for a code
// without one of ours. Never null.
const char *transfer_failure_text(CURLcode code);
