#include "platform/platform.h"

#include "common/console.h"
#include "common/fd_io.h"
#include "platform/trust.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char **environ;

namespace {

// The process that started us, once shown to be so, and a pidfd that pins
// it: while the pidfd is open its id cannot be handed to another process
// that the signal would then reach. -1 where the kernel has no pidfds.
pid_t startup_parent = 0;
int startup_parent_fd = -1;

// Clock ticks after boot at which pid was created (field 22 of
// /proc/PID/stat), or 0 when it cannot be read.
unsigned long long start_time(pid_t pid)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path, "re"), fclose);
    if (!f)
        return 0;
    char text[1024];
    size_t n = fread(text, 1, sizeof text - 1, f.get());
    text[n] = '\0';
    // The command name, in parentheses, may hold spaces and ')': count
    // fields from the last ')'; the space after it opens field 3.
    const char *p = strrchr(text, ')');
    if (!p)
        return 0;
    for (int field = 3; field <= 22; ++field) {
        p = strchr(p + 1, ' ');
        if (!p)
            return 0;
    }
    return strtoull(p + 1, nullptr, 10);
}

// True when parent, our parent at start-up, can be shown to have started
// us. A subreaper or init that adopted us because the starter had already
// ended lives in another session (a desktop's service manager) or is pid 1.
bool started_us(pid_t parent)
{
    if (parent <= 1 || parent == getpid())
        return false;
    pid_t session = getsid(0);
    if (session < 0 || getsid(parent) != session)
        return false;
    unsigned long long theirs = start_time(parent), ours = start_time(getpid());
    return theirs != 0 && ours != 0 && theirs <= ours;
}

// Whether the directory holding path keeps its names from other users: in
// one that others may write, they could put another file at the name
// between this check and the run.
bool name_is_kept(const char *path)
{
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && directory_is_private(st, geteuid());
}

}  // namespace

int executable_path(char *buf, uint32_t *bufsize)
{
    // The kernel keeps the path handed to exec; /proc/self/exe would resolve
    // symbolic links, and an updater started through a link must look for its
    // files beside the link.
    const char *path = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    if (!path)
        return -1;
    size_t need = strlen(path) + 1;
    if (need > *bufsize) {
        *bufsize = static_cast<uint32_t>(need);
        return -1;
    }
    memcpy(buf, path, need);
    return 0;
}

void remember_parent_process()
{
    if (startup_parent_fd >= 0)
        close(startup_parent_fd);
    startup_parent = 0;
    startup_parent_fd = -1;
    pid_t parent = getppid();
    int fd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
    if (fd < 0 && errno != ENOSYS)
        return;
    // Still our parent once the pidfd is open: then the pidfd names it, since
    // a living parent's id cannot have been reused.
    if (getppid() == parent && started_us(parent)) {
        startup_parent = parent;
        startup_parent_fd = fd;
    } else if (fd >= 0) {
        close(fd);
    }
}

pid_t get_ppid()
{
    pid_t now = getppid();
    return startup_parent != 0 && now == startup_parent ? now : 0;
}

void kill_process(pid_t pid)
{
    bool sent = false;
    if (pid > 1 && pid == startup_parent && get_ppid() == pid) {
        if (startup_parent_fd >= 0)
            sent = syscall(SYS_pidfd_send_signal, startup_parent_fd, SIGKILL, nullptr, 0) == 0;
        else
            sent = kill(pid, SIGKILL) == 0;  // no pidfds: the parent check must do
    }
    if (!sent)
        console_printf("host tool not ended: parent process %d is not known to have started "
                       "upgrade.\n",
                       static_cast<int>(getppid()));
}

int open_without_waiting(const char *path, struct stat *st)
{
    fd_owner fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.is_open() && fstat(fd.get(), st) != 0)
        fd.reset();
    return fd.release();
}

int read_regular_file(const char *path, size_t max_size, std::string *bytes)
{
    struct stat st;
    fd_owner fd(open_without_waiting(path, &st));
    // Files under /proc say they hold 0 bytes and may never end. Only the
    // size fstat gave is read, however the file grows meanwhile.
    if (!fd.is_open() || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<unsigned long long>(st.st_size) > max_size)
        return -1;
    bytes->resize(static_cast<size_t>(st.st_size));
    return pread_all(fd.get(), bytes->data(), bytes->size(), 0) ? 0 : -1;
}

int test_path_access(const char *path)
{
    // Links are followed: a host tool may link to a packaged script.
    struct stat st;
    if (!fd_owner(open_without_waiting(path, &st)).is_open())
        return -1;
    // A directory opens for reading too, but no shell can run it; a FIFO
    // would hold the shell until someone wrote to it.
    if (!S_ISREG(st.st_mode))
        return -1;
    // The script runs with our rights: whoever else could change it, such as
    // another user who put it into an installation directory that anyone may
    // write, would run their commands as us.
    if (!file_is_private(st, geteuid()) || !name_is_kept(path)) {
        console_printf("upgrade_install.sh can be changed by other users: not run.\n");
        return -1;
    }
    return 1;
}

pid_t start_install_script(const char *script, const char *package, const char *exe_dir)
{
    // No shell reads these values: each one reaches sh as one argument.
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>(script),
                    const_cast<char *>(package), const_cast<char *>(exe_dir), nullptr};
    // The script, and a host tool it starts again, get the signal
    // dispositions and mask a new program expects, not the updater's own
    // (which ignores SIGPIPE).
    posix_spawnattr_t attributes;
    if (int error = posix_spawnattr_init(&attributes); error != 0) {
        errno = error;
        return -1;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child;
    int error = posix_spawnp(&child, "sh", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return child;
}
