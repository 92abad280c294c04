#include "upgrade/upgrade_action.h"

#include "check/release_keys.h"
#include "common/console.h"
#include "delta/differential.h"
#include "download/download.h"
#include "download/package_name.h"
#include "gui/bar_state.h"
#include "gui/download_progress.h"
#include "gui/widgets.h"
#include "platform/install_road.h"
#include "platform/platform.h"
#include "platform/running_programs.h"
#include "repack/rebuild.h"
#include "upgrade/install_dir.h"
#include "upgrade/install_script.h"
#include "upgrade/privileged_install.h"
#include "upgrade/rollback_action.h"
#include "upgrade/window_check.h"
#include "upgrade/work_dir.h"

#include <optional>
#include <string>

namespace {

// Judges who can upgrade the installation, into *road. When only someone
// else can, the console and the bar say who, and the button stays greyed:
// pressing again cannot help this user.
bool road_open(road_choice *road)
{
    *road = choose_install_road(fpath.exe_dir, release_key_path);
    if (road->road != install_road::elsewhere)
        return true;
    const std::optional<refusal> why = refuse_install_dir(fpath.exe_dir, *road);
    say(*why);
    show_stop_reason(why->words.c_str());
    set_button_sensitive(false);
    return false;
}

// Whether the install can go ahead as far as the installation goes: a road
// this user can take (judged anew into *road), the script, judged with
// every directory above it (its resolved path, the file to run, goes to
// *script), and an installation directory the script will accept (see
// refuse_install_dir). When not, the bar says why, and the button comes
// back where pressing again, once that is mended, can help.
bool installation_ready(std::string *script, road_choice *road)
{
    if (!road_open(road))
        return false;
    // Root's own script passes for the user too: root is trusted.
    if (test_path_access(fpath.install_script_path, script) == -1) {
        script_refusal refusal = install_script_refusal(fpath.install_script_path);
        show_stop_reason(refusal.reason.c_str());
        set_button_sensitive(refusal.can_retry);
        return false;
    }
    if (std::optional<refusal> why = refuse_install_dir(fpath.exe_dir, *road)) {
        say(*why);
        show_stop_reason(why->words.c_str());
        set_button_sensitive(true);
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
    // A compressed package made again from what changed in its content is
    // chunked once installed, as after a whole download: its index has no
    // length of its own.
    *difference = rebuild_package(name, expected_package, progress_callback, nullptr);
    if (*difference == differential_outcome::done) {
        *assembled_by = {};
        return !window_closed();
    }
    if (*difference != differential_outcome::abandoned)
        *difference = differential_download(info->url, name, &expected_package, progress_callback, nullptr,
                                            assembled_by);
    if (*difference == differential_outcome::abandoned)
        return false;
    if (*difference != differential_outcome::done &&
        downloadfile_from_url(info->url, name, &expected_package, progress_callback) != 0) {
        show_stop_reason((std::string("download failed: ") + last_download_failure()).c_str());
        set_button_sensitive(true);
        console_printf("downloadfile_from_url fail.\n");
        return false;
    }
    return !window_closed();
}

// Ends the host tool when it started us, and any other of its programs
// still running from the installation (a host that started us detached is
// not our parent), with the window answering while they save their work;
// true when the install may still go ahead. The script never replaces the
// files of a program that still runs: the package is kept for another press.
bool end_host_tool(std::string *script, road_choice *road)
{
    if (!flag_start_alone)
        return true;
    if (!kill_process(get_ppid(), widget_refresh) || !end_programs_from(fpath.exe_dir, widget_refresh)) {
        console_printf("the host tool is still running: not installed.\n");
        show_stop_reason("host tool still running");
        set_button_sensitive(true);
        return false;
    }
    // The wait gave time for the installation to change.
    return installation_ready(script, road);
}

}  // namespace

int upgrade_cb(upgrade_info *info)
{
    set_button_sensitive(false);
    // The check shows on the bar why it found nothing to act on.
    if (check_has_upgrade() == 0) {
        // The check found the installed version withdrawn: the press goes
        // back, or there is nothing to press for.
        const withdrawn_choice &withdrawn = withdrawn_state();
        if (withdrawn.way == withdrawn_way::back && !window_closed())
            return rollback_cb(withdrawn.previous);
        set_button_sensitive(withdrawn.way != withdrawn_way::stuck);
        return 0;
    }
    // Closed while the check showed its text: the user has left, so the host
    // tool is not ended and nothing is installed.
    if (window_closed())
        return 0;
    // Only someone else can upgrade it: nothing else is worth telling.
    road_choice road;
    if (!road_open(&road))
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
    // Nothing is spent on an install that could not happen; and all is
    // checked again once the package is there, before the host tool ends.
    std::string script;
    differential_outcome difference;
    chunk_index assembled_by{};
    if (!installation_ready(&script, &road) || !download_package(info, name, &difference, &assembled_by) ||
        !installation_ready(&script, &road))
        return 0;
    set_bar_text("uncompress install");
    // Only now can the install go ahead: the host tool, and any work unsaved
    // in it, is ended at the last moment, never for a failed download.
    if (!end_host_tool(&script, &road))
        return 0;
    const chunk_index *assembled = difference == differential_outcome::done ? &assembled_by : nullptr;
    // Watched from the main loop: the window answers while either runs.
    if (road.road == install_road::privileged)
        start_privileged_install(road.helper, name, info->lastest_version, assembled);
    else
        start_install(script.c_str(), name, info->lastest_version, assembled);
    return 0;
}
