// How an install script's run ended, apart from the window that shows it:
// the updater without a window settles a cut-off install with it too.
#pragma once

// Whether the install script, ended with this wait status (or -1 when it
// could not be started, errno saying why), did its work; when not, prints
// one line naming the exit status, the signal or the reason.
bool install_succeeded(int status);
