#include "platform/platform.h"

#include "platform/fresh_spawn.h"

#include "common/console.h"
#include "common/fd_io.h"
#include "platform/trust.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <chrono>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

extern char **environ;

int host_end_wait_ms = 5000;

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

// Sends sig to the recorded starter, through its pidfd where there is one.
// Without pidfds the id is safe only while it is still our parent's.
bool signal_starter(int sig)
{
    if (startup_parent_fd >= 0)
        return syscall(SYS_pidfd_send_signal, startup_parent_fd, sig, nullptr, 0) == 0;
    return getppid() == startup_parent && kill(startup_parent, sig) == 0;
}

// Waits up to ms for the recorded starter to go; true once it has. A pidfd
// turns readable when its process has exited; without one, our adoption by
// another process tells the same.
bool starter_gone(int ms)
{
    if (startup_parent_fd < 0) {
        poll(nullptr, 0, ms);
        return getppid() != startup_parent;
    }
    pollfd exited{startup_parent_fd, POLLIN, 0};
    return poll(&exited, 1, ms) > 0;
}

// Whether the recorded starter has gone within ms, calling while_waiting
// between looks so that a window keeps answering.
bool starter_gone_within(int ms, void (*while_waiting)())
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (starter_gone(20))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        if (while_waiting)
            while_waiting();
    }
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

void recorded_parent_process(pid_t *pid, int *pidfd)
{
    *pid = startup_parent;
    *pidfd = startup_parent_fd;
}

void adopt_parent_process(pid_t pid, int pidfd)
{
    startup_parent = pid;
    startup_parent_fd = pidfd;
}

pid_t get_ppid()
{
    pid_t now = getppid();
    return startup_parent != 0 && now == startup_parent ? now : 0;
}

bool kill_process(pid_t pid, void (*while_waiting)())
{
    if (pid <= 1 || pid != startup_parent || get_ppid() != pid) {
        console_printf("host tool not ended: parent process %d is not known to have started "
                       "upgrade.\n",
                       static_cast<int>(getppid()));
        return true;
    }
    // Asked first: a host tool that saves its work on SIGTERM loses nothing.
    // Gone already (ESRCH) is as good as ended.
    if (!signal_starter(SIGTERM) && errno != ESRCH) {
        console_printf("host tool not ended: %s.\n", strerror(errno));
        return false;
    }
    if (starter_gone_within(host_end_wait_ms, while_waiting))
        return true;
    console_printf("host tool did not end within %g s of SIGTERM: killed.\n", host_end_wait_ms / 1000.0);
    signal_starter(SIGKILL);
    // The script must not start beside a host tool that still runs.
    if (starter_gone_within(host_end_wait_ms, while_waiting))
        return true;
    console_printf("host tool still running after SIGKILL.\n");
    return false;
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

namespace {

// The sample script runs the engine beside it as part of itself, so the
// engine is held to the script's rule; a script of the host tool's own
// that sources none leaves no engine there.
bool engine_is_trusted(const std::string &script, std::string *why)
{
    const std::string engine = script.substr(0, script.rfind('/') + 1) + install_engine_name;
    struct stat st;
    // A link is judged even when it leads nowhere yet: whoever may make
    // its target would choose what runs.
    if (lstat(engine.c_str(), &st) != 0 && errno == ENOENT)
        return true;
    std::string real;
    return path_is_trusted(engine.c_str(), geteuid(), &real, why);
}

}  // namespace

int test_path_access(const char *path, std::string *resolved)
{
    // Links are followed: a host tool may link to a packaged script.
    struct stat st;
    if (!fd_owner(open_without_waiting(path, &st)).is_open())
        return -1;
    // A directory opens for reading too, but no shell can run it; a FIFO
    // would hold the shell until someone wrote to it.
    if (!S_ISREG(st.st_mode))
        return -1;
    // The script runs with our rights: whoever else could change it, or
    // rename it or any directory above it (a link into a directory a group
    // shares, a parent another user owns), would run their commands as us.
    std::string real, why;
    if (!path_is_trusted(path, geteuid(), &real, &why) || !engine_is_trusted(real, &why)) {
        console_printf("upgrade_install.sh can be changed by other users: not run (%s).\n", why.c_str());
        return -1;
    }
    struct stat judged;
    if (stat(real.c_str(), &judged) != 0 || judged.st_dev != st.st_dev || judged.st_ino != st.st_ino)
        return -1;
    if (resolved)
        *resolved = std::move(real);
    return 1;
}

bool directory_writable(const char *dir)
{
    // Search too: a name is made in a directory by way of it.
    return faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0;
}

namespace {

// The updater's environment with `name=value` in place of any such entry.
// The strings stay owned by environ and by *storage.
std::vector<char *> environment_with(const char *name, const char *value, std::string *storage)
{
    *storage = std::string(name) + "=" + value;
    const size_t prefix = strlen(name) + 1;
    std::vector<char *> entries;
    for (char **e = environ; e && *e; ++e) {
        if (strncmp(*e, storage->c_str(), prefix) != 0)
            entries.push_back(*e);
    }
    entries.push_back(storage->data());
    entries.push_back(nullptr);
    return entries;
}

}  // namespace

pid_t start_install_script(const char *script, const char *package, const char *exe_dir,
                           const char *version)
{
    // No shell reads these values: each one reaches sh as one argument.
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>(script),
                    const_cast<char *>(package), const_cast<char *>(exe_dir), nullptr};
    std::string entry;
    std::vector<char *> envp = environment_with(install_version_variable, version, &entry);
    // The script, and a host tool it starts again, get the signal
    // dispositions and mask a new program expects, not the updater's own.
    fresh_spawn spawn;
    // By its absolute path: the search path may name the working directory
    // (an empty entry does), where another user may have left a "sh".
    return spawn.start("/bin/sh", argv, envp.data());
}
