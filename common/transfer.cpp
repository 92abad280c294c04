/*
 * Puts the shared time limits on a curl handle, stopping at the first option that fails and
 * returning its code.
 */
#include "transfer.h"

transfer_limits limits = {
    .connect_seconds = 10,
    .stall_seconds = 15,
    .package_stall_seconds = 30,
    .document_seconds = 30,
    .document_bytes = 1 << 20,
};

CURLcode set_transfer_limits(CURL *curl)
{
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
    // Works as a pair with the time set next: under 1 byte/s for 15 s ends the transfer.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
    // Time-outs must not raise signals in a GUI program.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    return rc;
}
