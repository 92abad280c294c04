// Starting a program as a new program expects to start: every signal at its
// default and none blocked, whatever the starter ignores (the updater
// ignores SIGPIPE) or blocks. The install script, pkexec and the script root
// runs all start this way.
#pragma once

#include <spawn.h>
#include <sys/types.h>

// Owns posix_spawn's attributes and file actions for one start.
class fresh_spawn {
public:
    fresh_spawn();
    ~fresh_spawn();
    fresh_spawn(const fresh_spawn &) = delete;
    fresh_spawn &operator=(const fresh_spawn &) = delete;

    // For the descriptor moves and the directory the child starts with
    // (posix_spawn_file_actions_add*).
    posix_spawn_file_actions_t *actions() { return &actions_; }

    // Starts path (absolute: no search) with argv and envp; the child's
    // process id, or -1 with errno set.
    pid_t start(const char *path, char *const argv[], char *const envp[]);

private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
    int error_ = 0;  // from making the two
};
