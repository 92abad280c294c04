// A package download that moves only what changed: the chunks of the new
// package that the base (the last installed package) already holds are
// copied from it, and only the others are fetched, with range requests.
// Whatever goes wrong, the caller downloads the whole package instead.
#pragma once

#include "common/upgrade_globals.h"
#include "delta/range_fetch.h"
#include "format/chunk_index.h"

#include <string>
#include <sys/stat.h>

enum class differential_outcome {
    not_tried,  // the document names no index, or there is no base; nothing said
    done,       // the package is at its path, whole and checked
    fell_back,  // one line said why; the whole package is to be downloaded
    abandoned,  // the progress hook said stop; nothing more is to be done
};

// Assembles the package of url at path from the installation's base and the
// chunks that the index `expect` names lacks in it, reporting the bytes to
// fetch and those fetched to `progress` when given. Every fetched chunk is
// checked against the index before it is written, and the whole against
// the size and SHA-256 that `expect` promises; only then does the file take
// path's name, as a full download's does (see may_take_name), and the
// index it was assembled by goes to *assembled when given. On any failure
// prints "differential download not possible: REASON; downloading the whole
// package.". The file being assembled stays for the next try when the
// assembly stops short (its checked chunks are not fetched again), and goes
// when it fails its final check. `progress` gets `progress_data` as its
// data pointer.
differential_outcome differential_download(const char *url, const char *path,
                                           const package_facts *expect, range_progress_fn progress,
                                           void *progress_data, chunk_index *assembled);

// The same assembly of the file of url at path from base, open and fstat'ed
// as base_st, in place of the installation's base, saying nothing: why it
// fell back goes to *why.
differential_outcome differential_download_from(const char *url, const char *path,
                                                const package_facts &expect, int base,
                                                const struct stat &base_st, range_progress_fn progress,
                                                void *progress_data, std::string *why);
