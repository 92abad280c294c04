// What the "upgrade" button does.
#pragma once

#include "common/upgrade_globals.h"

// Checks again; makes sure the install script is there, trusted with every
// directory above it, and the installation directory writable, before the
// download and again before the host tool is ended; downloads the package
// into the working directory and, once it has passed every check, ends the
// host tool when started with "gui" (asked first, made to only when it
// stays) and runs `sh SCRIPT PACKAGE EXE_DIR` on it with the document's
// version in UPGRADE_VERSION, SCRIPT being the resolved path that was
// judged, waiting for it to end. A package name that the installation or the
// updater uses stops the action with the button greyed, as a URL without a
// name, a missing or untrusted script and an unwritable installation do. The
// button is left usable when the check finds nothing newer, the working
// directory can be written by other users, or the download fails. A script
// that fails shows "install failed" on the bar, which stops pulsing. After a
// success the package is kept as the next upgrade's base. Returns 0.
int upgrade_cb(upgrade_info *info);

// Whether the install script, ended with this wait status (or -1 when it
// could not be started, errno saying why), did its work; when not, prints
// one line naming the exit status, the signal or the reason.
bool install_succeeded(int status);

// The pulse timer's source id once the install script has been started.
extern unsigned pulse_timer;
