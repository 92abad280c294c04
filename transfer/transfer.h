// What every transfer shares: handle ownership and the time and size limits
// that keep a broken or hostile server from blocking the updater for ever.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

inline CurlHandle make_curl_handle()
{
    return CurlHandle(curl_easy_init(), curl_easy_cleanup);
}

// The two kinds of transfer, each with limits of its own.
enum class transfer_kind {
    document,  // the version document: small, fetched with the window frozen
    package,   // the package: large, drawn on the bar while it arrives
};

struct transfer_limits {
    long connect_seconds;         // to reach the server
    long document_stall_seconds;  // a version fetch under 1 byte/s this long is ended
    long package_stall_seconds;   // the same for a package download
    long document_seconds;        // the whole version document fetch
    curl_off_t document_bytes;    // the largest version document taken
};

// The limits in force; tests shorten them.
extern transfer_limits limits;

// The trust store for https packages: "" for the system's; tests name
// their own certificate here.
extern std::string package_ca_file;

// Applies the connect time-out and the stall limit of `kind` to a handle.
// Returns the first failing CURLcode, or CURLE_OK.
CURLcode set_transfer_limits(CURL *curl, transfer_kind kind);

// The value of the final response's header `name`, or "" when it sent none,
// or more than one: which of them would describe the package?
std::string response_header(CURL *curl, const char *name);
