// The little the updater needs from Linux beyond the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Copies the path the running executable was started by into buf, as given
// to exec: a link is not resolved and a relative path stays relative.
// Returns 0, or -1 when the path is unknown or does not fit *bufsize bytes
// (then *bufsize is set to the size it needs, where known).
int executable_path(char *buf, uint32_t *bufsize);

// Records the parent process as it is at start-up, when it can be shown to
// have started the updater: it is not pid 1 nor the updater itself, it shares
// the updater's session, it did not start later than the updater, and it is
// pinned so that a reused process id cannot stand for it later. An adopter
// (the starter ended before we ran) fails these tests and is never ended.
void remember_parent_process();

// The record remember_parent_process made: the starter (0 for none) and its
// pidfd (-1 for none), for a part of the program that keeps a record of its
// own (the window's module).
void recorded_parent_process(pid_t *pid, int *pidfd);

// Takes over a record that remember_parent_process made in this process.
void adopt_parent_process(pid_t pid, int pidfd);

// The updater's parent process, or 0 when it is not the recorded starter
// (refused at start-up, or ended since and the updater adopted).
pid_t get_ppid();

// How long a host tool asked to end gets to save its work and go before it
// is made to, and how long the kill then gets to take effect.
extern int host_end_wait_ms;

// Ends pid when it is the recorded starter and still the updater's parent:
// asks first (SIGTERM), waits up to host_end_wait_ms for it to go, calling
// while_waiting (when given) every few tens of milliseconds so that a window
// keeps answering, and sends SIGKILL only when it is still there. Otherwise,
// pid 0 included, nothing is sent and one line says that the host tool was
// not ended. False, after one line, only when the starter still runs (it
// may not be signalled, or outlived the kill).
bool kill_process(pid_t pid, void (*while_waiting)() = nullptr);

// Opens path for reading without waiting on it, following links: a FIFO or
// device planted there opens at once instead of waiting for a writer, and
// *st then tells what was opened, so nothing can be swapped in between. The
// descriptor (non-blocking, close-on-exec), or -1.
int open_without_waiting(const char *path, struct stat *st);

// Reads the whole of path into *bytes when it is a regular file (or a link to
// one) of 1 to max_size bytes; a FIFO or device there is not waited on.
// Returns 0, or -1 with *bytes unspecified.
int read_regular_file(const char *path, size_t max_size, std::string *bytes);

// Opens the install script for reading and closes it again: 1 when it is a
// regular file (or a link to one) that, like every directory above it up to
// /, only the effective user or root can change (see path_is_trusted), and
// so is the engine beside it when there is one; -1 if not; a FIFO planted
// there is not waited on. On 1 the path with every link resolved is in
// *resolved (when given): the file to run, which nobody else can swap. Only
// a script refused because others could change it or its engine gets a line
// saying so, naming the directory or file at fault.
int test_path_access(const char *path, std::string *resolved = nullptr);

// The file the sample install script sources from its own directory.
inline constexpr char install_engine_name[] = "upgrade_install_engine.sh";

// The window's module, beside the updater's real executable.
inline constexpr char window_module_name[] = "upgrade-window.so";

// Whether the effective user may create and remove entries in dir (its
// groups, ACLs and a read-only mount counted).
bool directory_writable(const char *dir);

// The name under which the install script finds the version being installed.
inline constexpr char install_version_variable[] = "UPGRADE_VERSION";

// Starts `/bin/sh script package exe_dir` (never a sh found on the search
// path) in the current working directory with the updater's environment
// plus UPGRADE_VERSION=version (the updater's own environment stays as it
// is), its standard streams, each value passed as one argument, every
// signal at its default and none blocked. Returns at once with the shell's
// process id, which the caller must wait for, or -1 with errno set when it
// could not be started.
pid_t start_install_script(const char *script, const char *package, const char *exe_dir,
                           const char *version);
