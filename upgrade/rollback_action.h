// Going back to the installation the install script kept: the window's
// "roll back" and "upgrade --rollback", both run as the install script's
// `--rollback`, with no download.
#pragma once

#include <string>

// The window's "roll back", once the check has offered going back to
// `previous`: judges the installation as an upgrade does (a road this
// user can take, the install script, the installation directory), ends the
// host tool when started with "gui", as an upgrade does, makes sure the
// same previous installation is still kept, and starts `sh SCRIPT
// --rollback EXE_DIR`, returning while it runs; for an installation root
// owns, the privileged installer's rollback on the document last read
// (start_privileged_rollback), which root checks again. The bar pulses "rolling
// back", then says "rolled back" (the label naming config.ini's version)
// or why it stopped. Returns 0.
int rollback_cb(const std::string &previous);

// True from rollback_cb's start of the script until its end is shown.
bool rollback_running();

// For a window closed while the script runs: runs the main context until
// it has ended. Returns at once when none runs.
void wait_for_rollback();

// "upgrade --rollback": the same judgement and the same script run,
// without a window, the script's lines going to the updater's own
// streams. Returns 0 once the script has rolled back, 1 after one line
// when nothing is kept or the rollback cannot or did not happen; an
// installation root owns is refused (it holds no signed document).
int rollback_without_window();
