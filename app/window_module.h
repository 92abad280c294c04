// The window lives in a module beside the updater, loaded only when a
// window opens: the answers without one (--check, --help, --version) map no
// toolkit library, so a host tool can ask at every start.
#pragma once

#include "platform/platform.h"

#include <string>
#include <sys/types.h>

// What the module exports: the window's run, given the command line (already
// read and found good) and the starter that the updater recorded at
// start-up. Returns the updater's exit status.
inline constexpr char window_entry_name[] = "upgrade_window_main";
using window_entry_fn = int (*)(int argc, char **argv, pid_t parent, int parent_pidfd);

// The module's path: window_module_name in the directory of exe, the
// resolved path of the running executable. Empty for a path without '/'.
std::string window_module_path(const std::string &exe);

// Loads the module beside the running executable, once it is shown that only
// the user or root can change it and every directory above it, and runs its
// entry. Returns the entry's status, or -1 after one line on standard output
// when the module is missing, could be changed by other users, or does not
// load.
int run_window_module(int argc, char **argv);
