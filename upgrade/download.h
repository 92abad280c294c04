// The package download: from the version document's URL into the working
// directory, with the progress on the window's bar.
#pragma once

#include "disk_reserve.h"
#include "upgrade_globals.h"

#include <cstdio>
#include <cstddef>
#include <string>

class background_sha256;

// Where the body goes while it arrives: the temporary file, the running
// SHA-256 (when a hash was promised) and the count checked against the
// promised size.
struct package_sink {
    FILE *file;
    background_sha256 *sha256;  // null when no hash is to be checked
    void *curl;             // the transfer, for its announced length
    long long written;      // bytes in the file, those of an earlier try included
    long long resumed;      // bytes the file held when this transfer began
    long long limit;        // the promised size, or -1
    bool over_limit = false;
    bool over_reserve = false;    // the disk's reserve stopped a body of no promised size
    space_watch space = {};
    bool started = false;   // the body's first byte has arrived
    bool range_mismatch = false;  // a 206 that does not continue the file
    long long range_start = -1;   // of the response being received
    std::string etag = {};  // the validators of the response being received
    std::string last_modified = {};
};

// Room for a package name: the longest file name Linux allows, and its NUL.
constexpr size_t package_name_size = 256;

// The trust store for https packages: "" for the system's; tests name
// their own certificate here.
extern std::string package_ca_file;

// Copies the text after the last '/' of url (a query stays part of it) into
// name_out. Returns 0, or -1 after "have no find fille name." when url holds
// no '/' or the name would not fit a file name.
int get_download_filename_from_url(const char *url, char (&name_out)[package_name_size]);

// Downloads url (http or https, redirects followed on those schemes only,
// and from https only to https) into the file path. The body goes to a
// temporary file beside path, which takes path's name only once the whole
// body has arrived: path is never left partial or doubled, and never taken
// from a directory, FIFO, device or another user's file. When a connection
// fails part-way, the server named a validator and `expect` names a SHA-256
// (so that the whole file is checked), the bytes received are kept, and the
// next call asks only for the rest, on the condition that the package has
// not changed. An HTTP status of 400 or more, a transfer under 1 byte/s for
// 30 s and a closed window all fail it; so does a body that is not of the
// size or SHA-256 that `expect` promises (when it promises them), and a body
// of no promised size that would leave less than the disk's reserve free.
// Once a download succeeds, kept parts of other URLs beside path are
// removed. Returns 0, or -1 after one line ("fopen fail.", "perform error :
// CODE TEXT", the mismatch, or the reserve).
int downloadfile_from_url(const char *url, const char *path, const package_facts *expect = nullptr);

// libcurl body sink: writes the chunk to the package_sink at `sink` and
// hashes it; returns the bytes written (a short count aborts the transfer,
// as does a chunk that would pass the promised size).
size_t dl_write_cb(char *chunk, size_t size, size_t count, void *sink);

// libcurl progress callback: shows "download NN%" on the bar and handles
// pending events once data has arrived. `sink`, when given, is the
// package_sink, whose resumed bytes count towards the whole. Returns 0 to go on, non-zero to
// abandon the transfer once the window is closed.
int progress_callback(void *sink, double dltotal, double dlnow, double ultotal, double ulnow);

// The bar's text for `now` of `total` bytes ("download  5%"), or "download"
// when the total is unknown.
std::string progress_text(double now, double total);
