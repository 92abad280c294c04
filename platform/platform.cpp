#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {
pid_t startup_parent = 0;
}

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
    startup_parent = getppid();
}

pid_t get_ppid()
{
    pid_t now = getppid();
    return now == startup_parent ? now : 0;
}

void kill_process(pid_t pid)
{
    if (pid <= 1)
        return;
    // A pidfd pins the process: once it is open and pid is still our parent,
    // the signal cannot reach another process that reused the id.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno == ENOSYS && get_ppid() == pid)
            kill(pid, SIGKILL);
        return;
    }
    if (get_ppid() == pid)
        syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    close(fd);
}

int test_path_access(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    // A directory opens for reading too, but no shell can run it.
    struct stat st;
    bool readable = fstat(fileno(f), &st) == 0 && !S_ISDIR(st.st_mode);
    fclose(f);
    return readable ? 1 : -1;
}

int run_install_script(const char *script, const char *package, const char *exe_dir)
{
    // No shell reads these values: each one reaches sh as one argument.
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>(script),
                    const_cast<char *>(package), const_cast<char *>(exe_dir), nullptr};
    pid_t child;
    if (posix_spawnp(&child, "sh", nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}
