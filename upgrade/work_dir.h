// The working directory receives the verified package and the install
// script opens it there afterwards. Whoever else may write that directory
// could swap the file in between, so it must be the user's own.
#pragma once

#include <sys/types.h>

// True when a directory with this owner and mode can be written only by the
// user (uid) and root: owned by one of them, and not writable by group or
// others unless the sticky bit keeps them from replacing our files.
bool directory_is_private(uid_t owner, mode_t mode, uid_t uid);

// directory_is_private for the working directory and the effective user;
// prints one line and returns false when it is not, or cannot be examined.
bool check_working_directory();
