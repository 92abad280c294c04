#include "upgrade/upgrade_action.h"

#include "common/console.h"
#include "delta/base.h"
#include "delta/base_index.h"
#include "delta/differential.h"
#include "download/download.h"
#include "download/package_name.h"
#include "gui/download_progress.h"
#include "gui/widgets.h"
#include "platform/platform.h"
#include "upgrade/upgrade_check.h"
#include "upgrade/work_dir.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/wait.h>

unsigned pulse_timer = 0;

bool install_succeeded(int status)
{
    if (status == -1) {
        console_printf("cannot run the install script: %s.\n", strerror(errno));
        return false;
    }
    if (WIFSIGNALED(status)) {
        console_printf("upgrade_install.sh was ended by signal %d.\n", WTERMSIG(status));
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        console_printf("upgrade_install.sh failed with exit status %d.\n", WEXITSTATUS(status));
        return false;
    }
    return true;
}

namespace {

// Whether the install can go ahead as far as the installation goes: the
// script, judged with every directory above it (its resolved path, the file
// to run, goes to *script), and an installation directory the user may
// write. When not, the bar says so and the button stays greyed: pressing
// again would change nothing.
bool installation_ready(std::string *script)
{
    if (test_path_access(fpath.install_script_path, script) == -1) {
        set_bar_text("have no find upgrade file.");
        return false;
    }
    if (!directory_writable(fpath.exe_dir)) {
        console_printf("cannot write to the installation directory %s: not installed.\n", fpath.exe_dir);
        set_bar_text("cannot write the installation");
        return false;
    }
    return true;
}

// Only what changed since the kept base, when the server makes that
// possible; else (it says why) the whole package. False when there is
// nothing to install; the button is usable again after a failed download.
bool download_package(const upgrade_info *info, const char *name, differential_outcome *difference,
                      chunk_index *assembled_by)
{
    *difference = differential_download(info->url, name, &expected_package, progress_callback, nullptr,
                                        assembled_by);
    if (*difference == differential_outcome::abandoned)
        return false;
    if (*difference != differential_outcome::done &&
        downloadfile_from_url(info->url, name, &expected_package, progress_callback) != 0) {
        set_button_sensitive(true);
        console_printf("downloadfile_from_url fail.\n");
        return false;
    }
    return !window_closed();
}

// Ends the host tool when it started us, with the window answering while
// it saves its work; true when the install may still go ahead.
bool end_host_tool(std::string *script)
{
    if (!flag_start_alone)
        return true;
    kill_process(get_ppid(), widget_refresh);
    // The wait gave time for the installation to change.
    return installation_ready(script);
}

void install(const char *script, const char *name, const upgrade_info *info,
             differential_outcome difference, const chunk_index &assembled_by)
{
    if (pulse_timer == 0)
        pulse_timer = g_timeout_add(100, progress_refresh, nullptr);
    if (!install_succeeded(run_install_script(script, name, fpath.exe_dir, info->lastest_version))) {
        // A pulsing "uncompress install" would promise work that has stopped.
        g_source_remove(pulse_timer);
        pulse_timer = 0;
        set_bar_fraction(0);
        set_bar_text("install failed");
        return;
    }
    // The base's index spares the next upgrade a reading of the whole base.
    // After a whole download it is chunked here, with the window still
    // answering; a closed window leaves it to the next upgrade.
    if (keep_base(name))
        keep_base_index(name, difference == differential_outcome::done ? &assembled_by : nullptr, [] {
            widget_refresh();
            return !window_closed();
        });
}

}  // namespace

int upgrade_cb(upgrade_info *info)
{
    set_button_sensitive(false);
    if (check_has_upgrade() == 0) {
        set_button_sensitive(true);
        return 0;
    }
    // Closed while the check showed its text: the user has left, so the host
    // tool is not ended and nothing is installed.
    if (window_closed())
        return 0;

    char name[package_name_size];
    if (get_download_filename_from_url(info->url, name) != 0 || !check_package_name(name))
        return 0;
    if (!check_working_directory()) {
        set_button_sensitive(true);
        return 0;
    }
    // Nothing is spent on an install that could not happen; and all is
    // checked again once the package is there, before the host tool ends.
    std::string script;
    differential_outcome difference;
    chunk_index assembled_by{};
    if (!installation_ready(&script) || !download_package(info, name, &difference, &assembled_by) ||
        !installation_ready(&script))
        return 0;
    set_bar_text("uncompress install");
    // Only now can the install go ahead: the host tool, and any work unsaved
    // in it, is ended at the last moment, never for a failed download.
    if (!end_host_tool(&script))
        return 0;
    install(script.c_str(), name, info, difference, assembled_by);
    return 0;
}
