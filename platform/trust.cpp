#include "platform/trust.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <string_view>
#include <unistd.h>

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

// Puts the names of path in front of the ones still to walk, so that the
// first one comes first.
void push_names(std::string_view path, std::vector<std::string> *to_walk)
{
    std::vector<std::string> names;
    for (size_t start = 0; start <= path.size();) {
        size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start)
            names.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    to_walk->insert(to_walk->end(), names.rbegin(), names.rend());
}

// Puts the target of the link at `link` in front of the names still to
// walk, from / when it is absolute. Only a link of uid's or root's is
// followed: in a sticky directory others may own one.
bool follow_link(const std::string &link, const struct stat &st, uid_t uid, std::string *here,
                 std::vector<std::string> *to_walk, std::string *why)
{
    char target[PATH_MAX];
    ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (st.st_uid != uid && st.st_uid != 0) {
        *why = link + " can be changed by other users";
        return false;
    }
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof target)) {
        *why = link + " cannot be resolved";
        return false;
    }
    if (target[0] == '/')
        here->clear();
    push_names(std::string_view(target, length), to_walk);
    return true;
}

// Walks path as the kernel resolves it, name by name. The resolved path
// alone does not show the way there: a link in a directory that others may
// write (the installation's own name for a file, or a link higher up) can
// be pointed elsewhere, at a file that passes every other test. So each
// directory a name is looked up in must be private to uid, and so must each
// link met.
bool route_is_kept(const char *path, uid_t uid, std::string *why)
{
    std::string here;  // the directory reached, resolved; "" for "/"
    std::vector<std::string> to_walk;
    push_names(path, &to_walk);
    std::unique_ptr<char, decltype(&free)> cwd(path[0] == '/' ? nullptr : getcwd(nullptr, 0), free);
    if (path[0] != '/' && !cwd) {
        *why = "the working directory cannot be resolved";
        return false;
    }
    if (cwd)
        push_names(cwd.get(), &to_walk);
    for (int links = 0; !to_walk.empty();) {
        const std::string name = std::move(to_walk.back());
        to_walk.pop_back();
        if (name == "." || name == "..") {
            if (name == ".." && !here.empty())
                here.erase(here.rfind('/'));
            continue;
        }
        const std::string dir = here.empty() ? "/" : here, next = here + "/" + name;
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !directory_is_private(st, uid)) {
            *why = dir + " can be changed by other users";
            return false;
        }
        if (lstat(next.c_str(), &st) != 0 || (S_ISLNK(st.st_mode) && ++links > 40)) {
            *why = std::string(path) + " cannot be resolved";
            return false;
        }
        if (!S_ISLNK(st.st_mode))
            here = next;
        else if (!follow_link(next, st, uid, &here, &to_walk, why))
            return false;
    }
    return true;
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
    if (!route_is_kept(path, uid, why))
        return false;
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
