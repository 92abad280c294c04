#include "platform/running_programs.h"

#include "common/console.h"
#include "common/fd_io.h"
#include "platform/platform.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// A process found running a program from the directory, pinned by a pidfd
// (-1 where the kernel has none: it is then never signalled).
struct found_process {
    pid_t pid;
    fd_owner pidfd;
    std::string program;
    bool gone = false;
};

// The program pid runs, as the kernel names it ("/dir/tool", with
// " (deleted)" once it was replaced), or "" when it cannot be read: another
// user's process, a zombie, a kernel thread.
std::string program_of(pid_t pid)
{
    char link[32];
    snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target);
    return n > 0 && static_cast<size_t>(n) < sizeof target ? std::string(target, static_cast<size_t>(n)) : "";
}

// The program's path fit for a console line, which must stay one line.
std::string printable(std::string program)
{
    for (char &c : program) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return program;
}

// Whether pid's real, effective, saved and file system user ids are all uid:
// a set-user-id program that the user started is not the user's to end.
bool wholly_owned_by(pid_t pid, uid_t uid)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::unique_ptr<FILE, decltype(&fclose)> status(fopen(path, "re"), fclose);
    if (!status)
        return false;
    char line[256];
    while (fgets(line, sizeof line, status.get())) {
        unsigned long ids[4];
        if (sscanf(line, "Uid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) == 4)
            return ids[0] == uid && ids[1] == uid && ids[2] == uid && ids[3] == uid;
    }
    return false;
}

bool inside(const std::string &program, const std::string &prefix)
{
    return program.compare(0, prefix.size(), prefix) == 0;
}

// The process pid, when it is the user's and runs a program under prefix.
// Judged with its pidfd open, and alive once judged: while it lives its id
// cannot pass to another process, so what /proc said was said of it.
std::optional<found_process> judge(pid_t pid, const std::string &prefix)
{
    // Most processes run elsewhere: no pidfd for them.
    if (!inside(program_of(pid), prefix))
        return std::nullopt;
    fd_owner pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.is_open() && errno != ENOSYS)
        return std::nullopt;  // gone meanwhile
    std::string program = program_of(pid);
    if (!inside(program, prefix) || !wholly_owned_by(pid, geteuid()))
        return std::nullopt;
    pollfd exited{pidfd.get(), POLLIN, 0};
    if (pidfd.is_open() && poll(&exited, 1, 0) != 0)
        return std::nullopt;
    return found_process{pid, std::move(pidfd), printable(std::move(program))};
}

std::vector<found_process> programs_from(const std::string &prefix)
{
    std::vector<found_process> found;
    struct dir_closer {
        void operator()(DIR *dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, dir_closer> proc(opendir("/proc"));
    if (!proc)
        return found;
    while (const dirent *entry = readdir(proc.get())) {
        char *end;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid())
            continue;
        if (std::optional<found_process> process = judge(static_cast<pid_t>(pid), prefix))
            found.push_back(std::move(*process));
    }
    return found;
}

// Waits up to ms, marking the processes that have exited; true while any
// that was asked to end is still there. A pidfd turns readable once its
// process has exited; one without a pidfd was never asked.
bool still_waiting(std::vector<found_process> &found, int ms)
{
    std::vector<pollfd> waiting;
    for (const found_process &p : found) {
        if (!p.gone && p.pidfd.is_open())
            waiting.push_back({p.pidfd.get(), POLLIN, 0});
    }
    if (waiting.empty())
        return false;
    poll(waiting.data(), waiting.size(), ms);
    bool any = false;
    for (found_process &p : found) {
        if (!p.gone && p.pidfd.is_open()) {
            pollfd exited{p.pidfd.get(), POLLIN, 0};
            p.gone = poll(&exited, 1, 0) > 0;
            any = any || !p.gone;
        }
    }
    return any;
}

// Sends SIGTERM to each found process, saying so; one gone already (ESRCH)
// is as good as ended.
void ask_to_end(std::vector<found_process> &found)
{
    for (found_process &p : found) {
        if (!p.pidfd.is_open())
            continue;
        if (syscall(SYS_pidfd_send_signal, p.pidfd.get(), SIGTERM, nullptr, 0) == 0)
            console_printf("asked process %d (%s) to end: it runs from the installation directory.\n",
                           static_cast<int>(p.pid), p.program.c_str());
        else if (errno == ESRCH)
            p.gone = true;
        else
            console_printf("process %d (%s) cannot be asked to end: %s.\n", static_cast<int>(p.pid),
                           p.program.c_str(), strerror(errno));
    }
}

// One line for each found process that still runs; true when none does.
bool none_left(const std::vector<found_process> &found)
{
    bool none = true;
    for (const found_process &p : found) {
        if (p.gone)
            continue;
        none = false;
        if (p.pidfd.is_open())
            console_printf("process %d (%s) did not end within %g s of SIGTERM.\n", static_cast<int>(p.pid),
                           p.program.c_str(), host_end_wait_ms / 1000.0);
        else
            console_printf("process %d (%s) cannot be ended safely without pidfds.\n",
                           static_cast<int>(p.pid), p.program.c_str());
    }
    return none;
}

}  // namespace

bool end_programs_from(const char *dir, void (*while_waiting)())
{
    char real[PATH_MAX];
    if (!realpath(dir, real)) {
        console_printf("cannot look for programs running from %s: %s.\n", dir, strerror(errno));
        return false;
    }
    std::string prefix(real);
    if (prefix.back() != '/')
        prefix += '/';
    std::vector<found_process> found = programs_from(prefix);
    if (found.empty())
        return true;
    ask_to_end(found);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(host_end_wait_ms);
    while (still_waiting(found, 20) && std::chrono::steady_clock::now() < until) {
        if (while_waiting)
            while_waiting();
    }
    return none_left(found);
}
