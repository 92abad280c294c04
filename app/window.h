// The updater's one window: status label, "upgrade" button, progress bar.
#pragma once

#include "upgrade_globals.h"

#include <glib.h>

// Builds and shows the window and sets glabel, progress_bar and upgrade_btn.
// Prints "get icon fail." and goes on without an icon when the icon file
// cannot be loaded.
void upgrade_init();

// The button's "clicked" handler: starts the upgrade action.
void upgrade_btn_clicked(GtkWidget *button, gpointer unused);
