// The package of the last installation, kept in the installation's own
// folder (see base_folder.h) so that the next upgrade need fetch only what
// changed in it. One base at a time: a new one replaces the old.
#pragma once

#include "common/fd_io.h"
#include "format/chunk_index.h"

#include <string>
#include <sys/stat.h>

// Keeps the base and its index in folder (with its '/') from now on; ""
// keeps them beside the package, in its directory.
void keep_bases_in(std::string folder);

// Keeps the bases of the installation at installation_dir in its own folder
// (open_base_folder), opened when a base is first needed.
void keep_bases_of(std::string installation_dir);

// Keeps and reads no base from now on: its folder was refused.
void keep_no_base();

// Where the base of the package at package_path lives: the folder given to
// keep_bases_in and base_file_name; "" when no base is kept.
std::string base_path_for(const char *package_path);

// The same for the base's saved index (base_index_name).
std::string base_index_path_for(const char *package_path);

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

// Opens the base an earlier updater kept beside package_path, in the
// working directory, when the bases are kept elsewhere now: the same
// checks as open_base, and its index there must name it. Owns nothing
// otherwise.
fd_owner open_old_base(const char *package_path, struct stat *st);

// Moves the old base open as `old` (its fstat) into the base's folder, with
// `held` (its index) beside it: renamed where the file systems allow, else
// copied and then removed. Nothing moves when the base's folder already
// holds a base. False, after one line, when it could not be moved.
bool take_over_old_base(const char *package_path, int old, const struct stat &st, const chunk_index &held);
