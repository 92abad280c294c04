// What an interrupted package download leaves for the next try: the bytes
// received so far in ".upgrade-KEY.part" beside the package, and the
// server's validator for them (its ETag or Last-Modified) in
// ".upgrade-KEY.tag", KEY being derived from the package URL. Both are the
// updater's own temporary files; the package name is only ever given to a
// whole, checked download.
#pragma once

#include <cstdio>
#include <string>

struct partial_download {
    std::string part_path;
    std::string tag_path;
    FILE *file = nullptr;    // the part, open for appending
    long long offset = 0;    // bytes already in it: where the transfer resumes
    std::string validator;   // of those bytes; empty when starting afresh
};

// Opens the partial download of url beside path: resumes when a part with a
// validator is there and holds fewer than `limit` bytes (when limit >= 0),
// else starts with an empty part. False when the part cannot be opened.
bool open_partial(const char *url, const char *path, long long limit, partial_download *p);

// Empties the part to start the transfer afresh. False on failure.
bool restart_partial(partial_download *p);

// Closes the part; false when buffered bytes could not be written.
bool close_partial(partial_download *p);

// Keeps a closed part for the next try under the validator that the server
// gave for it; without one it cannot be resumed safely and is removed.
void keep_partial(partial_download *p, const std::string &validator);

// Removes the part and its validator.
void discard_partial(partial_download *p);

// Moves the closed, complete part onto path. False when it cannot.
bool finish_partial(partial_download *p, const char *path);
