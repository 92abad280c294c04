// What the "upgrade" button does.
#pragma once

#include "common/upgrade_globals.h"

// Checks again; makes sure the install script is there, trusted with every
// directory above it, and the installation directory fit for the script,
// before the download and again before the host tool is ended; downloads
// the package into the working directory and, once it has passed every
// check, ends the host tool when started with "gui" (asked first, made to
// only when it stays; the user's other programs running from the
// installation are asked too, and one that stays stops the install) and
// starts `sh SCRIPT ./PACKAGE EXE_DIR` on it with the document's
// version in UPGRADE_VERSION, SCRIPT being the resolved path that was
// judged; returns while the script runs, which the main loop then watches
// (see start_install). Every stop shows its reason on the bar. A package
// name that the installation or the updater uses stops the action with the
// button greyed, as a URL without a name and a missing install script do.
// The button is left usable when the check finds nothing newer or no usable
// document, the working directory can be written by other users, the
// download fails, the install script may not run, the installation
// directory is refused or the host tool still runs. Returns 0.
int upgrade_cb(upgrade_info *info);
