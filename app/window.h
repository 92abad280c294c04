// The updater's one window: status label, "upgrade" button, progress bar.
#pragma once

#include "upgrade_globals.h"

#include <glib.h>

#include <cstddef>

// Icon files larger than this are not read: ours is under 10 KiB.
constexpr size_t icon_file_limit = 1024 * 1024;

// Builds and shows the window and sets glabel, progress_bar and upgrade_btn.
// Prints "get icon fail." and goes on without an icon when the icon file
// cannot be loaded.
void upgrade_init();

// The button's "clicked" handler: starts the upgrade action.
void upgrade_btn_clicked(GtkWidget *button, gpointer unused);
