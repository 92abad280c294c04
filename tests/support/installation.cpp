/*
 * Clears the updater's global records and fills its fixed-size path buffers for one test's
 * installation, and closes a window that a test left open.
 */
#include "installation.h"

#include "check/release_keys.h"
#include "check/upgrade_check.h"
#include "common/upgrade_globals.h"
#include "upgrade/install_script.h"

#include <gtk/gtk.h>

void use_installation(const std::filesystem::path &inst, const std::string &version_url)
{
    upgrade = {};
    expected_package = {"", -1, ""};
    version_document_read = false;
    flag_start_alone = 0;
    // The timer may have ended by itself, and g_source_remove complains about an id that no longer
    // exists, so the id is looked up in the default main context first.
    if (pulse_timer && g_main_context_find_source_by_id(nullptr, pulse_timer))
        g_source_remove(pulse_timer);
    pulse_timer = 0;
    g_strlcpy(version_json_url, version_url.c_str(), sizeof version_json_url);
    g_strlcpy(fpath.exe_dir, inst.c_str(), sizeof fpath.exe_dir);
    g_strlcpy(fpath.config_path, (inst / "config.ini").c_str(), sizeof fpath.config_path);
    g_strlcpy(fpath.install_script_path, (inst / "upgrade_install.sh").c_str(),
              sizeof fpath.install_script_path);
    g_strlcpy(fpath.icon_path, SOURCE_DIR "/icon/ombrel_qmx48.ico", sizeof fpath.icon_path);
    release_key_path = (inst / "release.pub").string();
}

void close_updater_window()
{
    if (glabel)
        gtk_widget_destroy(gtk_widget_get_toplevel(glabel));
}
