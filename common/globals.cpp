/*
 * Defines the globals declared in upgrade_globals.h; members left out of expected_package's
 * initializer keep their header defaults.
 */
#include "common/upgrade_globals.h"

cmd_config_paths fpath;
upgrade_info upgrade;
package_facts expected_package = {"", -1, ""};
char version_json_url[256];
int flag_start_alone = 0;

GtkWidget *glabel = nullptr;
GtkWidget *progress_bar = nullptr;
GtkWidget *upgrade_btn = nullptr;
GtkWidget *notes_link = nullptr;
