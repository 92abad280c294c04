// The members of a directory tree as a reproducible archive lists them,
// and opening them again to read their contents.
#pragma once

#include "publish/tar_writer.h"

#include <sys/types.h>

#include <string>
#include <vector>

// A member, and the file it was found as, so that a file swapped before
// its content is read is caught.
struct walked_member {
    tar_member member;
    dev_t device = 0;
    ino_t inode = 0;
};

// Every file, directory and symbolic link below the open directory
// root_fd, sorted byte-wise by name (links are not followed). False, with
// *error set to one line naming the path at fault under shown_root, on a
// special file, a name tar_name_refusal refuses or one that cannot be read.
bool walk_tree(int root_fd, const std::string &shown_root, std::vector<walked_member> *members,
               std::string *error);

// Opens a file member found by walk_tree for reading, through no symbolic
// link and without blocking on a FIFO; -1 unless it is still the same
// regular file.
int open_member(int root_fd, const walked_member &m);
