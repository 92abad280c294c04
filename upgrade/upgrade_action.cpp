#include "upgrade/upgrade_action.h"

#include "common/console.h"
#include "delta/differential.h"
#include "download/download.h"
#include "download/package_name.h"
#include "gui/bar_state.h"
#include "gui/download_progress.h"
#include "gui/widgets.h"
#include "platform/platform.h"
#include "upgrade/install_script.h"
#include "upgrade/upgrade_check.h"
#include "upgrade/work_dir.h"

#include <string>

int upgrade_cb(upgrade_info *info)
{
    set_button_sensitive(false);
    // The check shows on the bar why it found nothing to act on.
    if (check_has_upgrade() == 0) {
        set_button_sensitive(true);
        return 0;
    }
    // Closed while the check showed its text: the user has left, so the host
    // tool is not ended and nothing is installed.
    if (window_closed())
        return 0;

    char name[package_name_size];
    if (get_download_filename_from_url(info->url, name) != 0) {
        show_stop_reason("package URL names no file");
        return 0;
    }
    if (!check_package_name(name)) {
        show_stop_reason("package name refused");
        return 0;
    }
    if (!check_working_directory()) {
        show_stop_reason("working directory refused");
        set_button_sensitive(true);
        return 0;
    }
    // Only what changed since the kept base, when the server makes that
    // possible; else (it says why) the whole package.
    chunk_index assembled_by{};
    differential_outcome difference =
        differential_download(info->url, name, &expected_package, progress_callback, &assembled_by);
    if (difference == differential_outcome::abandoned)
        return 0;
    if (difference != differential_outcome::done &&
        downloadfile_from_url(info->url, name, &expected_package, progress_callback) != 0) {
        show_stop_reason((std::string("download failed: ") + last_download_failure()).c_str());
        set_button_sensitive(true);
        console_printf("downloadfile_from_url fail.\n");
        return 0;
    }
    if (window_closed())
        return 0;
    if (test_path_access(fpath.install_script_path) == -1) {
        script_refusal refusal = install_script_refusal(fpath.install_script_path);
        show_stop_reason(refusal.reason.c_str());
        set_button_sensitive(refusal.can_retry);
        return 0;
    }
    set_bar_text("uncompress install");
    // Only now can the install go ahead: the host tool, and any work unsaved
    // in it, is ended at the last moment, never for a failed download.
    if (flag_start_alone)
        kill_process(get_ppid());
    // Watched from the main loop: the window answers while the script runs.
    start_install(name, difference == differential_outcome::done ? &assembled_by : nullptr);
    return 0;
}
