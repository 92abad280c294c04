#include "platform/trust.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <grp.h>
#include <memory>
#include <pwd.h>

namespace {

struct account_db_closer {
    ~account_db_closer() { endpwent(); }
};

// Every account in the system's database; false when it cannot be read
// through to its end.
bool read_accounts(std::vector<account> *accounts)
{
    account_db_closer closer;
    setpwent();
    for (;;) {
        errno = 0;
        const passwd *entry = getpwent();
        if (!entry)
            return errno == 0 || errno == ENOENT;
        accounts->push_back({entry->pw_name, entry->pw_uid, entry->pw_gid});
    }
}

bool writable_by_group_or_others(const struct stat &st, uid_t uid)
{
    if (st.st_mode & S_IWOTH)
        return true;
    return (st.st_mode & S_IWGRP) != 0 && !group_is_private(st.st_gid, uid);
}

}  // namespace

bool group_is_private_among(gid_t gid, uid_t uid, const std::vector<account> &accounts,
                            const std::vector<std::string> &members)
{
    const account *user = nullptr;
    for (const account &a : accounts) {
        if (a.uid == uid && !user)
            user = &a;
    }
    if (!user || user->gid != gid)
        return false;
    for (const std::string &member : members) {
        if (member != user->name)
            return false;
    }
    for (const account &a : accounts) {
        if (a.gid == gid && a.uid != uid)
            return false;
    }
    return true;
}

bool group_is_private(gid_t gid, uid_t uid)
{
    std::vector<account> accounts;
    if (!read_accounts(&accounts))
        return false;
    const group *entry = getgrgid(gid);
    if (!entry)
        return false;
    std::vector<std::string> members;
    for (char **member = entry->gr_mem; member && *member; ++member)
        members.emplace_back(*member);
    return group_is_private_among(gid, uid, accounts, members);
}

bool file_is_private(const struct stat &st, uid_t uid)
{
    return (st.st_uid == uid || st.st_uid == 0) && !writable_by_group_or_others(st, uid);
}

bool directory_is_private(const struct stat &st, uid_t uid)
{
    if (st.st_uid != uid && st.st_uid != 0)
        return false;
    // In a sticky directory others may add names but can neither rename nor
    // remove ours.
    return (st.st_mode & S_ISVTX) != 0 || !writable_by_group_or_others(st, uid);
}

bool path_is_trusted(const char *path, uid_t uid, std::string *resolved, std::string *why)
{
    std::unique_ptr<char, decltype(&free)> real(realpath(path, nullptr), free);
    if (!real) {
        *why = std::string(path) + " cannot be resolved";
        return false;
    }
    std::string name = real.get();
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || !file_is_private(st, uid)) {
        *why = name + " can be changed by other users";
        return false;
    }
    // Each directory up to / could otherwise rename what lies below it.
    for (size_t slash = name.rfind('/'); slash != std::string::npos;
         slash = slash == 0 ? std::string::npos : name.rfind('/', slash - 1)) {
        const std::string dir = slash == 0 ? "/" : name.substr(0, slash);
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            !directory_is_private(st, uid)) {
            *why = dir + " can be changed by other users";
            return false;
        }
    }
    *resolved = std::move(name);
    return true;
}
