#include "transfer/transfer.h"

std::string package_ca_file;

transfer_limits limits = {
    .connect_seconds = 10,
    .document_stall_seconds = 15,
    // The window stays responsive during a package download, so a slow
    // link may take its time; only a longer stall ends it.
    .package_stall_seconds = 30,
    .document_seconds = 30,
    .document_bytes = 1 << 20,
};

CURLcode set_transfer_limits(CURL *curl, transfer_kind kind)
{
    long stall = kind == transfer_kind::package ? limits.package_stall_seconds
                                                : limits.document_stall_seconds;
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall);
    // Time-outs must not raise signals in a GUI program.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    return rc;
}

std::string response_header(CURL *curl, const char *name)
{
    curl_header *header = nullptr;
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header->amount != 1)
        return "";
    return header->value;
}
