// Who besides the user could change a file or directory that the updater
// relies on: the install script, the key file, the working directory. The
// answer must hold on an ordinary desktop, where umask 002 makes the user's
// files group-writable, and refuse wherever another account gains anything.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// An account as the group rule needs it.
struct account {
    std::string name;
    uid_t uid;
    gid_t gid;  // its primary group
};

// True when gid is uid's private group among these accounts: uid's primary
// group, listing no member but uid itself (`members` holds the group's
// listed members), and no other account's primary group. Debian, Ubuntu and
// Fedora give every user one, so a group-writable file in it is writable by
// that user alone.
bool group_is_private_among(gid_t gid, uid_t uid, const std::vector<account> &accounts,
                            const std::vector<std::string> &members);

// group_is_private_among with the system's account and group databases.
// False when either cannot be read.
bool group_is_private(gid_t gid, uid_t uid);

// True when only uid and root can change the file st describes: owned by
// one of them, not writable by others, and writable by its group only when
// that is uid's private group.
bool file_is_private(const struct stat &st, uid_t uid);

// As file_is_private for a directory; a directory others may write is
// still private when its sticky bit keeps them from renaming or removing the
// names they do not own (as /tmp).
bool directory_is_private(const struct stat &st, uid_t uid);

// Resolves path (every link followed) and checks that what it names and
// every directory above it, up to /, are private to uid, and that so is the
// way there: every directory a name is looked up in on the way, and every
// link followed (owned by uid or root). On success the resolved path is in
// *resolved, so that the caller acts on the very path that was judged.
// False, with the reason as part of a sentence ("DIR can be changed by
// other users"), in *why otherwise.
bool path_is_trusted(const char *path, uid_t uid, std::string *resolved, std::string *why);
