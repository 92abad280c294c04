// What the "upgrade" button does.
#pragma once

#include "upgrade_globals.h"

// Checks again, ends the host tool when started with "gui", downloads the
// package into the working directory and runs `sh upgrade_install.sh
// PACKAGE EXE_DIR` on it, waiting for it to end. The button is left usable
// when the check finds nothing newer or the download fails. Returns 0.
int upgrade_cb(upgrade_info *info);

// The pulse timer's source id once the install script has been started.
extern unsigned pulse_timer;
