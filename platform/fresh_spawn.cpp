#include "platform/fresh_spawn.h"

#include <cerrno>
#include <csignal>

fresh_spawn::fresh_spawn()
{
    error_ = posix_spawnattr_init(&attributes_);
    if (error_ == 0)
        error_ = posix_spawn_file_actions_init(&actions_);
    if (error_ != 0)
        return;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

fresh_spawn::~fresh_spawn()
{
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
}

pid_t fresh_spawn::start(const char *path, char *const argv[], char *const envp[])
{
    pid_t child = -1;
    int error = error_ != 0 ? error_ : posix_spawn(&child, path, &actions_, &attributes_, argv, envp);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return child;
}
