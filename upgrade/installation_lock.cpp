#include "upgrade/installation_lock.h"

#include "common/console.h"
#include "common/fd_io.h"
#include "delta/base_folder.h"
#include "files/own_file.h"
#include "gui/widgets.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Held from lock_installation until the process ends; the kernel lets go
// of it however that happens, SIGKILL included, so no stale lock remains.
fd_owner held_lock;

bool private_directory(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 0077) == 0;
}

// $XDG_RUNTIME_DIR/upgrade/, made when missing, or "" when the runtime
// directory is unset, relative, or not the user's private one (as it
// always is where a session manager made it).
std::string runtime_folder()
{
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/')
        return "";
    fd_owner root(open(runtime, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!root.is_open() || !private_directory(root.get()))
        return "";
    if (mkdirat(root.get(), "upgrade", 0700) != 0 && errno != EEXIST)
        return "";
    fd_owner own(openat(root.get(), "upgrade", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!own.is_open() || !private_directory(own.get()))
        return "";
    return std::string(runtime) + "/upgrade/";
}

// The path of the installation as its files are reached: one started
// through a link and one started directly share the lock.
std::string resolved(const char *exe_dir)
{
    char path[PATH_MAX];
    return realpath(exe_dir, path) ? path : exe_dir;
}

// Made afresh, or the user's own file already there. Never recreated: an
// updater holding the lock holds it on this very file.
fd_owner open_lock_file(const std::string &path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        fd_owner fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (fd.is_open() || errno != EEXIST)
            return fd;
        struct stat st;
        fd = open_own_file(path.c_str(), O_RDWR | O_CLOEXEC, &st);
        if (fd.is_open())
            return fd;
        // Gone between the two opens: made again on the next round.
        if (lstat(path.c_str(), &st) == 0)
            return fd;
    }
    return fd_owner();
}

}  // namespace

std::string installation_lock_path(const char *exe_dir)
{
    const std::string runtime = runtime_folder();
    if (!runtime.empty())
        return runtime + base_folder_name(resolved(exe_dir)) + ".lock";
    const std::optional<std::string> folder = open_base_folder(exe_dir);
    return folder ? *folder + "lock" : "";
}

installation_lock lock_installation(const char *exe_dir)
{
    const std::string path = installation_lock_path(exe_dir);
    if (path.empty()) {
        console_printf("no lock for this installation: another upgrade of it would not be seen.\n");
        return installation_lock::none;
    }
    fd_owner fd = open_lock_file(path);
    if (!fd.is_open()) {
        console_printf("cannot use the lock %s (not a file of your own): another upgrade of this "
                       "installation would not be seen.\n", path.c_str());
        return installation_lock::none;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            console_printf("another upgrade of this installation is at work (it holds %s).\n", path.c_str());
            return installation_lock::taken;
        }
        console_printf("cannot lock %s (%s): another upgrade of this installation would not be seen.\n",
                       path.c_str(), strerror(errno));
        return installation_lock::none;
    }
    held_lock = std::move(fd);
    return installation_lock::held;
}

void show_another_at_work()
{
    show_label_text(" Another upgrade of this installation is at work ");
    set_bar_text("another upgrade is at work");
    set_button_sensitive(false);
}
