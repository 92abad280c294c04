// One updater per installation: the first to start holds a lock for its
// whole run, and a second one for the same installation stands aside.
#pragma once

#include <string>

enum class installation_lock {
    held,   // this updater holds it until it ends
    taken,  // another updater of the installation holds it
    none,   // no lock file could be had; the updater goes on without one
};

// Where the lock of the installation at exe_dir lives: NAME.lock (NAME as
// base_folder_name makes it from the resolved path) in $XDG_RUNTIME_DIR/
// upgrade/ when XDG_RUNTIME_DIR is the user's own private directory, else
// "lock" in the installation's cache folder. "" when neither can be had,
// after a line saying why.
std::string installation_lock_path(const char *exe_dir);

// Takes the installation's lock without waiting for it and keeps it until
// the process ends (no child inherits it). The lock file is made mode 0600
// or opened without following a link, and only as a file of the user's
// own; anything else there gives none, after one line.
installation_lock lock_installation(const char *exe_dir);

// The window of an updater that found the lock taken: the label and the
// bar say that another upgrade of this installation is at work, and the
// button stays greyed.
void show_another_at_work();
