#include "delta/base.h"

#include "common/console.h"
#include "common/fd_io.h"
#include "delta/base_folder.h"
#include "delta/base_index.h"
#include "files/durable.h"
#include "files/own_file.h"
#include "files/working_files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

namespace {

// Where the bases are kept: beside the package until told otherwise.
struct base_place {
    enum class kind { beside, folder, none, installation } is = kind::beside;
    std::string where;  // the folder with its '/', or the installation's directory
};
base_place place;

// The folder of the bases, with its '/' ("" for the package's own
// directory); nothing when no base is kept. An installation's folder is
// opened once, when first needed, so that a start that keeps no base
// makes none.
std::optional<std::string> base_folder(const char *package_path)
{
    if (place.is == base_place::kind::installation) {
        std::optional<std::string> folder = open_base_folder(place.where.c_str());
        place = folder ? base_place{base_place::kind::folder, *folder} : base_place{base_place::kind::none, ""};
    }
    switch (place.is) {
    case base_place::kind::beside:
        return directory_of(package_path);
    case base_place::kind::folder:
        return place.where;
    default:
        return std::nullopt;
    }
}

bool elsewhere_than_package()
{
    return place.is != base_place::kind::beside;
}

// The base is only ever read, and the installed package keeps its own name
// beside it: one other name is expected, more would be somebody's doing.
constexpr nlink_t base_names = 2;

// A second copy, for a file system that has no hard links.
bool copy_to_base(int from, const std::string &base)
{
    struct stat st;
    fd_owner to = open_own_file(base.c_str(), O_WRONLY | O_CREAT, &st);
    if (!to.is_open())
        return false;
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        ssize_t n = read_up_to(from, buffer, sizeof buffer, at);
        if (n < 0 || !write_all(to.get(), buffer, static_cast<size_t>(n)))
            return false;
        if (n < static_cast<ssize_t>(sizeof buffer))
            break;
        at += n;
    }
    // A copy's bytes reach the disk before its name is relied on.
    const bool synced = sync_file(to.get());
    return to.close() && synced;
}

struct dir_closer {
    void operator()(DIR *dir) const { closedir(dir); }
};

// The old base's file, when it is the updater's own second name for the
// package installed before: that package may go once a new base stands.
struct previous_package {
    bool known = false;
    struct stat st = {};
};

// The same file in the same state: what the updater kept, not written since.
bool same_state(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Believed only when the index the updater saved names this very file: a
// second name planted at the base's name for a file of the user's
// (~/notes.txt) has the right owner and count of names too, and that file
// would be taken for the package installed before.
previous_package previous_of(const char *package_path)
{
    previous_package previous;
    if (!open_base(package_path, &previous.st).is_open() || !base_index_names(package_path, previous.st))
        return {};
    // A copy names the package it was made from in its index.
    if (previous.st.st_nlink == base_names ||
        (previous.st.st_nlink == 1 && copied_package_of(package_path, previous.st, &previous.st)))
        previous.known = true;
    return previous;
}

// Whether name in dir_fd is the package installed before, now with no
// other name: proved on the file opened, not on the name looked at.
bool is_previous_package(int dir_fd, const char *name, const struct stat &previous)
{
    struct stat st;
    // Looked at first, so that a device is not even opened.
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        !same_state(st, previous))
        return false;
    fd_owner fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return fd.is_open() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           st.st_nlink == 1 && same_state(st, previous);
}

// Removes the package installed before, found beside the new one as the
// file the old base was: a name that now holds anything else (the user's
// own file, a new download of the same name) stays. Each upgrade would
// otherwise leave a whole package behind.
void remove_previous_package(const char *package_path, const previous_package &previous)
{
    if (!previous.known)
        return;
    std::string dir = directory_of(package_path);
    std::unique_ptr<DIR, dir_closer> listing(opendir(dir.empty() ? "." : dir.c_str()));
    if (!listing)
        return;
    int dir_fd = dirfd(listing.get());
    while (const dirent *entry = readdir(listing.get())) {
        // Dot names are the updater's working files and the user's hidden
        // ones, never a package.
        if (entry->d_name[0] != '.' && is_previous_package(dir_fd, entry->d_name, previous.st))
            unlinkat(dir_fd, entry->d_name, 0);
    }
}

// Makes base a second name of the package (or a copy of it). False, with
// nothing at base, when neither can be made.
bool link_or_copy(const char *package_path, const std::string &base)
{
    struct stat package;
    fd_owner fd = open_own_file(package_path, O_RDONLY, &package);
    if (!fd.is_open())
        return false;
    // Linked by name, then checked: the base must be the very file that was
    // opened and found to be ours, whatever took the name meanwhile.
    struct stat linked;
    if (link(package_path, base.c_str()) == 0) {
        if (lstat(base.c_str(), &linked) == 0 && linked.st_dev == package.st_dev &&
            linked.st_ino == package.st_ino) {
            // The package's bytes are on the disk already; the base's name
            // goes there too, for the next upgrade.
            sync_directory_of(base.c_str());
            return true;
        }
    } else if (copy_to_base(fd.get(), base)) {
        sync_directory_of(base.c_str());
        return true;
    }
    unlink(base.c_str());
    return false;
}

}  // namespace

void keep_bases_in(std::string folder)
{
    place = {folder.empty() ? base_place::kind::beside : base_place::kind::folder, std::move(folder)};
}

void keep_bases_of(std::string installation_dir)
{
    place = {base_place::kind::installation, std::move(installation_dir)};
}

void keep_no_base()
{
    place = {base_place::kind::none, ""};
}

std::string base_path_for(const char *package_path)
{
    std::optional<std::string> folder = base_folder(package_path);
    return folder ? *folder + base_file_name : "";
}

std::string base_index_path_for(const char *package_path)
{
    std::optional<std::string> folder = base_folder(package_path);
    return folder ? *folder + base_index_name : "";
}

bool keep_base(const char *package_path)
{
    std::string base = base_path_for(package_path);
    // The folder's refusal said why already.
    if (base.empty())
        return false;
    const previous_package previous = previous_of(package_path);
    unlink(base.c_str());
    if (!link_or_copy(package_path, base)) {
        if (!report_taken_name(base.c_str()))
            console_printf("cannot keep %s as the base for the next upgrade.\n", package_path);
        return false;
    }
    remove_previous_package(package_path, previous);
    return true;
}

fd_owner open_base(const char *package_path, struct stat *st)
{
    const std::string base = base_path_for(package_path);
    if (base.empty())
        return fd_owner();
    return open_own_file(base.c_str(), O_RDONLY, st, base_names);
}

fd_owner open_old_base(const char *package_path, struct stat *st)
{
    if (!elsewhere_than_package() || base_path_for(package_path).empty())
        return fd_owner();
    const std::string dir = directory_of(package_path);
    fd_owner fd = open_own_file((dir + base_file_name).c_str(), O_RDONLY, st, base_names);
    if (fd.is_open() && !saved_index_names((dir + base_index_name).c_str(), *st))
        fd.reset();
    return fd;
}

bool take_over_old_base(const char *package_path, int old, const struct stat &st, const chunk_index &held)
{
    struct stat there;
    const std::string base = base_path_for(package_path);
    if (base.empty() || !open_old_base(package_path, &there).is_open() || !same_state(there, st) ||
        open_base(package_path, &there).is_open())
        return false;
    const std::string dir = directory_of(package_path);
    const std::string old_base = dir + base_file_name;
    unlink(base_index_path_for(package_path).c_str());
    unlink(base.c_str());
    bool moved = rename(old_base.c_str(), base.c_str()) == 0;
    if (moved) {
        // Renamed by name: the file that came must be the one judged.
        moved = lstat(base.c_str(), &there) == 0 && same_state(there, st);
        if (!moved)
            unlink(base.c_str());
    } else if (errno == EXDEV && copy_to_base(old, base)) {
        moved = true;
        unlink(old_base.c_str());
        // The copy stands alone: the package it was a second name of would
        // otherwise stay in the working directory for good.
        remove_previous_package(package_path, {true, st});
    }
    struct stat taken;
    fd_owner now = moved ? open_base(package_path, &taken) : fd_owner();
    if (!now.is_open()) {
        unlink(base.c_str());
        console_printf("cannot move %s to %s.\n", old_base.c_str(), base.c_str());
        return false;
    }
    sync_directory_of(base.c_str());
    // Without its index the base is only chunked again next time.
    save_base_index(package_path, taken, held);
    unlink((dir + base_index_name).c_str());
    return true;
}
