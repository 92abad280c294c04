#include "app/window_module.h"

#include "common/console.h"
#include "common/fd_io.h"
#include "platform/platform.h"
#include "platform/trust.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

std::string window_module_path(const std::string &exe)
{
    size_t slash = exe.find_last_of('/');
    if (slash == std::string::npos)
        return "";
    return exe.substr(0, slash + 1) + window_module_name;
}

namespace {

// The running executable with every link resolved: the module belongs to
// the program, which a host tool may start through a link of its own.
std::string real_executable()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    return std::string(exe, static_cast<size_t>(n));
}

// Opens the module once it is judged: whoever else could change it, or
// rename it or a directory above it, would run their code as us. Returns
// the descriptor of the very file judged, or -1 with the reason in *why.
int open_trusted_module(const std::string &path, std::string *why)
{
    std::string resolved;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *why = path + " is missing (" + strerror(errno) + ")";
        return -1;
    }
    if (!path_is_trusted(path.c_str(), geteuid(), &resolved, why))
        return -1;
    int fd = open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = path + " cannot be opened (" + strerror(errno) + ")";
        return -1;
    }
    fd_owner owner(fd);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = path + " is not a file";
        return -1;
    }
    if (!file_is_private(st, geteuid())) {
        *why = path + " can be changed by other users";
        return -1;
    }
    return owner.release();
}

}  // namespace

int run_window_module(int argc, char **argv)
{
    const std::string path = window_module_path(real_executable());
    std::string why;
    fd_owner fd(path.empty() ? -1 : open_trusted_module(path, &why));
    if (path.empty())
        why = "the updater's own path is unknown";
    if (!fd.is_open()) {
        console_printf("upgrade : cannot open the window: %s.\n", why.c_str());
        return -1;
    }
    // Loaded through the descriptor judged above, so that what runs is what
    // was checked; the module's own libraries stay out of our namespace.
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd.get());
    void *module = dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char *error = dlerror();
        console_printf("upgrade : cannot open the window: %s does not load (%s).\n", path.c_str(),
                       error ? error : "unknown error");
        return -1;
    }
    auto entry = reinterpret_cast<window_entry_fn>(dlsym(module, window_entry_name));
    if (!entry) {
        console_printf("upgrade : cannot open the window: %s has no %s.\n", path.c_str(),
                       window_entry_name);
        return -1;
    }
    fd.reset();
    pid_t parent;
    int parent_pidfd;
    recorded_parent_process(&parent, &parent_pidfd);
    // The module is never closed: the toolkit keeps threads and handlers of
    // its own until the process ends.
    return entry(argc, argv, parent, parent_pidfd);
}
