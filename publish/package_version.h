// The version a package names for itself: the first line of a VERSION
// file at its top level, which install scripts may record in config.ini.
// A release whose package says another version than the one signed would
// be installed under the wrong version and offered again for ever.
#pragma once

#include <string>

// What a package holds at its top level under the name VERSION.
struct package_version_file {
    enum { none, regular, not_regular, unreadable } state = none;
    // regular: its first line as the sample install script reads it (at
    // most 64 bytes, without the line feed and a CR before it, a NUL as '?').
    std::string version;
    std::string why;  // unreadable: why, as part of a sentence
};

// Looks into the package at path: a tar archive, plain, gzip- or
// zstd-compressed, told apart by its first bytes as the install script does
// (gzip and zstd run as programs), whose last top-level VERSION member
// ("VERSION" or "./VERSION") counts, as unpacking would leave it. A package
// that is no tar archive has none. Unreadable when the file cannot be read,
// its decompressor fails or the archive ends inside a member.
package_version_file read_package_version(const std::string &path);

// Why the package at `shown` may not be published as `version`: a line
// without "upgrade-publish: ", its full stop and what would let it through,
// or "" when its VERSION file agrees or there is none.
std::string package_version_fault(const package_version_file &file, const std::string &version,
                                  const std::string &shown);
