// The package of the last installation, kept beside the updater's other own
// files so that the next upgrade need fetch only what changed in it. One
// base at a time: a new one replaces the old.
#pragma once

#include "common/fd_io.h"

#include <string>
#include <sys/stat.h>

// Where the base of the package at package_path lives: its directory and
// base_file_name.
std::string base_path_for(const char *package_path);

// Keeps the package at package_path, just installed, as the base: a second
// name for the same file, or a copy where the file system cannot link,
// written to the disk with its name. Whatever held the base's name goes
// first (a name goes, never a file that has another), so the old base is
// gone even when this fails. The package must be a regular file of this
// user's with no other name. Once the new base stands, the package
// installed before goes too, whatever its name, but only when the old base
// was proved the updater's own (its saved index names it) and that name
// still holds the very same file, unwritten and with no other name left;
// nothing else is removed. False, after one line, when no base could be
// kept.
bool keep_base(const char *package_path);

// Opens the base of package_path for reading: a regular file of this user's
// with at most one other name (the installed package's), never through a
// link and never waiting on a FIFO. Fills *st. Owns nothing when there is
// no such base.
fd_owner open_base(const char *package_path, struct stat *st);
