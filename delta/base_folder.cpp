#include "delta/base_folder.h"

#include "common/console.h"
#include "common/fd_io.h"
#include "common/sha256.h"
#include "platform/trust.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The folder every installation's folder goes in.
constexpr char updater_folder[] = "upgrade";
// Enough of a name to tell installations apart at a glance; the digest
// tells them apart for sure.
constexpr size_t shown_name_limit = 40;
constexpr size_t digest_digits = 16;

// A directory only this user can change: theirs, and writable by their
// private group at most (umask 002 makes it so on many desktops).
const char *why_not_own_directory(const struct stat &st)
{
    if (!S_ISDIR(st.st_mode))
        return "is not a directory";
    if (st.st_uid != geteuid())
        return "belongs to another user";
    if (!file_is_private(st, geteuid()))
        return "can be written by other users";
    return nullptr;
}

void refuse_folder(const std::string &path, const char *why)
{
    console_printf("the cache directory %s %s: no base is kept for the next upgrade.\n", path.c_str(), why);
}

// The directory just opened (or the open's failure, errno still telling it)
// when it is the user's own as why_not_own_directory asks; else nothing,
// with the reason in *why. A link met under O_NOFOLLOW is no directory.
fd_owner judged_directory(fd_owner fd, const char **why)
{
    struct stat st;
    if (!fd.is_open())
        *why = errno == ELOOP || errno == ENOTDIR ? "is not a directory" : "cannot be opened";
    else if (fstat(fd.get(), &st) != 0)
        *why = "cannot be examined";
    else if ((*why = why_not_own_directory(st)))
        fd.reset();
    return fd;
}

// The cache directory itself, made when missing (its parent must be there);
// a link to it is followed, as a user who moved ~/.cache elsewhere wants.
fd_owner open_cache_root(const std::string &path, const char **why)
{
    fd_owner fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open() && errno == ENOENT && mkdir(path.c_str(), 0700) == 0)
        fd.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    return judged_directory(std::move(fd), why);
}

// The updater's own folder `name` in dir_fd, made when missing; never
// through a link, and nothing else standing at its name is taken.
fd_owner open_own_folder(int dir_fd, const char *name, const char **why)
{
    if (mkdirat(dir_fd, name, 0700) != 0 && errno != EEXIST) {
        *why = "cannot be made";
        return fd_owner();
    }
    return judged_directory(
        fd_owner(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), why);
}

std::string home_directory()
{
    if (const char *home = getenv("HOME"); home && home[0] == '/')
        return home;
    const passwd *pw = getpwuid(geteuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

// The path of the installation as its files are reached, so that one
// installation started through two links keeps one folder.
std::string resolved_installation(const char *installation_dir)
{
    char resolved[PATH_MAX];
    return realpath(installation_dir, resolved) ? resolved : installation_dir;
}

}  // namespace

std::string base_folder_name(const std::string &resolved)
{
    std::string_view path(resolved);
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    std::string_view last = path.substr(path.rfind('/') + 1);
    std::string shown;
    for (char c : last.substr(0, shown_name_limit)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || (c == '.' && !shown.empty());
        shown += plain ? c : '_';
    }
    if (shown.empty())
        shown = "installation";
    return shown + "-" + sha256_hex(resolved).substr(0, digest_digits);
}

std::string cache_directory_named(const char *xdg_cache_home, const char *home)
{
    // A relative XDG_CACHE_HOME is to be ignored, not read against the
    // working directory.
    if (xdg_cache_home && xdg_cache_home[0] == '/')
        return xdg_cache_home;
    if (home && home[0] == '/')
        return std::string(home) + "/.cache";
    return "";
}

std::optional<std::string> open_base_folder(const char *installation_dir)
{
    const std::string home = home_directory();
    std::string root = cache_directory_named(getenv("XDG_CACHE_HOME"), home.c_str());
    const char *why = "cannot be found";
    fd_owner root_fd;
    if (!root.empty())
        root_fd = open_cache_root(root, &why);
    const std::string fallback = cache_directory_named(nullptr, home.c_str());
    if (!root_fd.is_open() && root != fallback) {
        if (!root.empty())
            console_printf("XDG_CACHE_HOME %s %s: %s is used instead.\n", root.c_str(), why,
                           fallback.empty() ? "~/.cache" : fallback.c_str());
        root = fallback;
        why = "cannot be found";
        if (!root.empty())
            root_fd = open_cache_root(root, &why);
    }
    if (!root_fd.is_open()) {
        refuse_folder(root.empty() ? "~/.cache" : root, why);
        return std::nullopt;
    }
    root += std::string("/") + updater_folder;
    fd_owner folder_fd = open_own_folder(root_fd.get(), updater_folder, &why);
    if (!folder_fd.is_open()) {
        refuse_folder(root, why);
        return std::nullopt;
    }
    const std::string name = base_folder_name(resolved_installation(installation_dir));
    root += "/" + name;
    fd_owner own = open_own_folder(folder_fd.get(), name.c_str(), &why);
    if (!own.is_open()) {
        refuse_folder(root, why);
        return std::nullopt;
    }
    return root + "/";
}
