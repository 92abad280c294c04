// The updater's own files in a working directory where someone else may
// have put something first: a symbolic link to one of the user's files, a
// FIFO, a device, a hard link, a file of another user. None of these is ever
// written through, read from or waited on.
#pragma once

#include "common/fd_io.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Opens path for `flags` (O_RDONLY, O_RDWR, O_APPEND...) when it is a
// regular file of this user's with at most `names` names (another name
// would let a write reach a file somewhere else); a link is not followed
// and nothing else is opened at all. With O_CREAT in flags the file is
// made afresh instead, mode 0600, after whatever held the name is removed
// (unlink: a link goes, not what it points to; a directory stays, and the
// creation then fails). Fills *st. Owns nothing when path is absent or
// anything else, or cannot be made.
fd_owner open_own_file(const char *path, int flags, struct stat *st, nlink_t names = 1);

// path's directory with its '/', or "" for the working directory: where the
// updater's own files beside path go.
std::string directory_of(const char *path);

// Whether a finished download may take the name path: nothing is there, a
// symbolic link (replaced, never followed), or a regular file of this
// user's. Never a directory, FIFO, device or another user's file.
bool may_take_name(const char *path);

// Whether something stands at path (a link is not followed) that belongs to
// another user: in a sticky directory they keep that name from us.
bool name_taken_by_another_user(const char *path);

// When name_taken_by_another_user(path), prints "PATH in the working
// directory belongs to another user: not replaced." and returns true.
bool report_taken_name(const char *path);
