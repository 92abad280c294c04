// The little the updater needs from Linux beyond the standard library.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Copies the path the running executable was started by into buf, as given
// to exec: a link is not resolved and a relative path stays relative.
// Returns 0, or -1 when the path is unknown or does not fit *bufsize bytes
// (then *bufsize is set to the size it needs, where known).
int executable_path(char *buf, uint32_t *bufsize);

// Records the parent process as it is at start-up; get_ppid() answers only
// for that process.
void remember_parent_process();

// The updater's parent process, or 0 when the parent that started the
// updater has ended (the updater was adopted by another process).
pid_t get_ppid();

// Sends SIGKILL to pid, the updater's parent as get_ppid() gave it. Nothing
// is sent when pid is 0 or 1 or a group, or when pid is no longer the
// updater's parent at the moment of sending; nothing is reported either way.
void kill_process(pid_t pid);

// Opens path for reading and closes it again: 1 when it is a readable file
// (not a directory), -1 if not.
int test_path_access(const char *path);

// Runs `sh script package exe_dir` in the current working directory with
// the updater's environment and standard streams, each value passed as one
// argument, and waits for it to end. Returns the shell's wait status, or -1
// when it could not be started.
int run_install_script(const char *script, const char *package, const char *exe_dir);
