#include "publish/signal_cleanup.h"

#include <atomic>
#include <cerrno>
#include <iterator>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

enum slot_state : int { free_slot, claimed, file_slot, directory_slot };

struct cleanup_slot {
    std::atomic<int> state{free_slot};
    char path[4096];
};

// Few: the tool makes a temporary directory, or two output files.
cleanup_slot slots[4];
std::atomic<bool> installed{false};

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Only calls that a signal handler may make: open, getdents64, unlinkat,
// rmdir, close. readdir may not be used here.
void empty_and_remove(const char *path)
{
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        alignas(linux_dirent64) char buffer[4096];
        for (;;) {
            long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (long at = 0; at < n;) {
                auto *entry = reinterpret_cast<linux_dirent64 *>(buffer + at);
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    unlinkat(dir, entry->d_name, 0);
                at += entry->d_reclen;
            }
        }
        close(dir);
    }
    rmdir(path);
}

extern "C" void remove_and_end(int signal_number)
{
    const int saved = errno;
    for (cleanup_slot &slot : slots) {
        const int state = slot.state.load(std::memory_order_acquire);
        if (state == file_slot)
            unlink(slot.path);
        else if (state == directory_slot)
            empty_and_remove(slot.path);
    }
    errno = saved;
    // SA_RESETHAND has put the default action back: the signal ends the
    // process once this handler returns, with the status a shell expects.
    raise(signal_number);
}

void install_handler()
{
    if (installed.exchange(true))
        return;
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal the caller ignores (nohup) stays ignored.
        struct sigaction old {};
        if (sigaction(number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(number, &action, nullptr);
    }
}

int claim(const char *path, slot_state kind)
{
    install_handler();
    if (strlen(path) >= sizeof slots[0].path)
        return -1;
    for (int i = 0; i < static_cast<int>(std::size(slots)); ++i) {
        int expected = free_slot;
        if (slots[i].state.compare_exchange_strong(expected, claimed)) {
            strcpy(slots[i].path, path);
            slots[i].state.store(kind, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

}  // namespace

int remove_file_on_signal(const char *path)
{
    return claim(path, file_slot);
}

int remove_directory_on_signal(const char *path)
{
    return claim(path, directory_slot);
}

void forget_on_signal(int slot)
{
    if (slot >= 0 && slot < static_cast<int>(std::size(slots)))
        slots[slot].state.store(free_slot, std::memory_order_release);
}
