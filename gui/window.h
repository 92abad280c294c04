// The updater's one window: status label, release notes link, "upgrade"
// button, progress bar.
#pragma once

#include "common/upgrade_globals.h"

#include <glib.h>

#include <cstddef>

// Icon files larger than this are not read: ours is under 10 KiB.
constexpr size_t icon_file_limit = 1024 * 1024;

// Starts the toolkit without handing it our command line, so that no
// toolkit option there is honoured. Without a display the toolkit ends the
// process with its own message and a non-zero status.
void open_toolkit();

// Runs the main loop until the window is closed; returns at once when it
// was closed already (in the first check's event drain).
void run_main_loop();

// What pressing "upgrade" carries out, given the version record.
using upgrade_action_fn = int (*)(upgrade_info *info);

// Builds and shows the window and sets glabel, notes_link (hidden),
// progress_bar and upgrade_btn;
// pressing the button runs `action` (the updater's is upgrade_cb). Prints
// "get icon fail." and goes on without an icon when the icon file cannot be
// loaded.
void upgrade_init(upgrade_action_fn action);

// The button's "clicked" handler: greys the button and has the main loop
// run the action it was connected with on the global `upgrade` record, once
// the press has returned. A press while that action waits or runs is
// ignored.
void upgrade_btn_clicked(GtkWidget *button, gpointer action);

// True from a press until its action has returned.
bool upgrade_action_pending();
