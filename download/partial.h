// What an interrupted package download leaves for the next try: the bytes
// received so far in ".upgrade-KEY.part" beside the package, and the
// server's validator for them (its ETag or Last-Modified) in
// ".upgrade-KEY.tag", KEY being derived from the package URL. Both are the
// updater's own temporary files; the package name is only ever given to a
// whole, checked download. The names are predictable, so whatever is found
// under them is trusted only when it is a regular file of this user's with
// no other name; anything else is removed (never followed) and the download
// starts afresh.
#pragma once

#include "download/part_file.h"

#include <string>
#include <string_view>

struct partial_download {
    std::string part_path;
    std::string tag_path;
    part_file file;          // the part, open for appending
    long long offset = 0;    // bytes already in it: where the transfer resumes
    std::string validator;   // of those bytes; empty when starting afresh
};

// Whether text can stand for a package's version in a request for the rest
// of it: printable ASCII (nothing found in a file or a response can add a
// header line of its own), neither blank nor with white space at its ends,
// and not an empty ETag ("").
bool is_validator(std::string_view text);

// Opens the partial download of url beside path. Resumes only when
// `may_resume` (the whole file will be checked against a hash), a part with
// a validator is there and it holds fewer than `limit` bytes (when limit >=
// 0); else starts with a new, empty part (mode 0600). False when the part
// cannot be opened.
bool open_partial(const char *url, const char *path, long long limit, bool may_resume,
                  partial_download *p);

// Empties the part to start the transfer afresh. False on failure.
bool restart_partial(partial_download *p);

// Puts the validator of the response about to fill the part in its tag,
// written to the disk with its name before the response's first byte
// reaches the part, so that a part cut off at any moment (the updater
// killed, the session ended) can be resumed; with no validator the tag
// goes. A tag that cannot be written leaves the part to start afresh next
// time, and the download goes on.
void note_validator(partial_download *p, const std::string &validator);

// Keeps a closed part for the next try under the validator that the server
// gave for it; without one it cannot be resumed safely and is removed.
void keep_partial(partial_download *p, const std::string &validator);

// Removes the part and its validator.
void discard_partial(partial_download *p);

// Removes the kept partial downloads of other URLs beside path (regular
// files and links of this user's; never what a link points to).
void discard_other_partials(const char *path);

// Removes the part a differential download left beside path (a regular file
// of this user's) to make room for a whole download. True when one went.
bool drop_differential_part(const char *path);
