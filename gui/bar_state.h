// What the bar says when the updater stops or finishes: why a step ended, or
// that the installation is done. A console line reaches nobody on a desktop;
// the bar is where the user looks. Like the setters of widgets.h, each does
// nothing once the window is gone.
#pragma once

// The bar's text once the install script has ended with status 0.
extern const char installed_text[];

// Shows why the action, or the start-up check, stopped: the bar empties and
// says it in a few words ("no connection", "download failed: HTTP 404").
void show_stop_reason(const char *reason);

// After a check that read a usable document: a reason shown by an earlier
// stop no longer holds, and the bar says "ready" again. Any other text
// (progress, "installed") is left alone.
void clear_stop_reason();

// The install script has ended with status 0: the bar stands full and says
// "installed".
void show_installed();
