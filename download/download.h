// The package download: from the version document's URL into the working
// directory, all or nothing, resumed after a broken connection.
#pragma once

#include "common/upgrade_globals.h"
#include "download/progress.h"

#include <cstddef>
#include <string>

// Room for a package name: the longest file name Linux allows, and its NUL.
constexpr size_t package_name_size = 256;

// Copies the text after the last '/' of url (a query stays part of it) into
// name_out. Returns 0, or -1 after "have no find fille name." when url holds
// no '/' or the name would not fit a file name.
int get_download_filename_from_url(const char *url, char (&name_out)[package_name_size]);

// Downloads url (http or https, redirects followed on those schemes only,
// and from https only to https) into the file path, reporting its progress
// to `progress` when given. The body goes to a temporary file beside path,
// which takes path's name only once the whole body has arrived: path is
// never left partial or doubled, and never taken from a directory, FIFO,
// device or another user's file. When a connection fails (refused, cut,
// stalled), the bytes received so far have a validator from the server and
// `expect` names a SHA-256 (so that the whole file is checked), the bytes
// are kept, and the next call asks only for the rest, on the condition that
// the package has not changed. An HTTP status of 400 or more, a transfer
// under 1 byte/s for 30 s and a report answered with non-zero all fail it;
// so does a body that is not of the size or SHA-256 that `expect` promises
// (when it promises them), and a package that would leave less than the
// disk's reserve free: one of promised size is measured before anything is
// fetched, one of no promised size as it arrives, and a part a differential
// download left beside path gives its room first. Once a download succeeds,
// kept parts of other URLs beside path are removed. Returns 0, or -1 after
// one line ("fopen fail.", "NAME in the working directory belongs to
// another user: not replaced.", "perform error : CODE TEXT", the mismatch,
// or the reserve). `progress` gets `progress_data` as its data pointer.
int downloadfile_from_url(const char *url, const char *path, const package_facts *expect = nullptr,
                          download_progress_fn progress = nullptr,
                          void *progress_data = nullptr);

// Why the last downloadfile_from_url failed, in a few words for the window:
// "HTTP 404", "no connection", "connection lost", "wrong size", "wrong
// checksum", "disk nearly full", "cannot save the package", ...; "" after
// one that succeeded.
const char *last_download_failure();
