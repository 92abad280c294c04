// The last step of every package download, whole or assembled from chunks:
// the file written beside the package takes the package's name only when
// it is what the version document promised and is still the very file that
// was written.
#pragma once

#include "common/upgrade_globals.h"
#include "download/part_file.h"

#include <string>

struct partial_download;

// How the finish went.
enum class finish_fault {
    none,    // the package has its name
    size,    // the file is not of the size promised
    sha256,  // the file's SHA-256 is not the one promised
    name,    // the file cannot take the name (see finish_package)
};

// Gives the part at part_path, open as `file` (or closed since), the name
// path. `size` and `sha256` are what the download measured of the part;
// they must match expect->size when it is 0 or more and expect->sha256
// when it is not empty (a null expect promises nothing). Then the part's
// bytes are written to the disk and `file` is closed when still open, and
// the part must still be the file it names and path a name that a package
// may take (see may_take_name). Once the part has the name, written to the
// disk too, the partial downloads kept beside path go, since they can only
// be stale. On a fault the part stays where it is, for the caller
// to keep or drop.
finish_fault finish_package(part_file &file, const std::string &part_path, const char *path,
                            const package_facts *expect, long long size, const std::string &sha256);

// Gives a whole download's complete part the name path, as finish_package
// does with the size and SHA-256 measured of it, and then drops its
// validator. On a fault the part stays where it is.
finish_fault finish_partial(partial_download *p, const char *path, const package_facts *expect,
                            long long size, const std::string &sha256);
