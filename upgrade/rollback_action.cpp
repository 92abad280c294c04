#include "upgrade/rollback_action.h"

#include "check/config_reader.h"
#include "check/release_keys.h"
#include "check/withdrawn.h"
#include "common/console.h"
#include "common/translatable.h"
#include "common/upgrade_globals.h"
#include "gui/bar_state.h"
#include "gui/translation.h"
#include "gui/widgets.h"
#include "platform/install_road.h"
#include "platform/platform.h"
#include "platform/running_programs.h"
#include "upgrade/install_dir.h"
#include "upgrade/install_script.h"
#include "upgrade/privileged_install.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <sys/wait.h>

namespace {

// The script's own words when nothing is kept.
constexpr char kNothingKept[] = N_("nothing to roll back to");

bool running = false;

// Why the installation cannot be rolled back by this user now, with the
// script to run in *script and the road in *road; nothing when it can.
// Root's installations go back only through the privileged installer,
// on a signed document that withdraws the installed version: only the
// window, which holds one, may take that road.
std::optional<refusal> refuse_rollback(std::string *script, road_choice *road, bool privileged_allowed)
{
    *road = choose_install_road(fpath.exe_dir, release_key_path);
    if (road->road == install_road::elsewhere)
        return refuse(N_("only root can roll this installation back"),
                      "only root can roll this installation back: it is not yours to write.\n");
    if (road->road == install_road::privileged && !privileged_allowed)
        return refuse(N_("only root can roll this installation back"),
                      "only root can roll this installation back: the window does, through the privileged "
                      "installer, once a signed document withdraws the installed version.\n");
    if (test_path_access(fpath.install_script_path, script) == -1) {
        const script_refusal why = install_script_refusal(fpath.install_script_path);
        return refuse(why.reason.c_str(), "%s: not rolled back.\n", why.reason.c_str());
    }
    return refuse_install_dir(fpath.exe_dir, *road);
}

// The host tool and its other programs from the installation are ended
// first, exactly as for an upgrade: the script never swaps the files of a
// program that runs.
bool end_host_tool(void (*while_waiting)())
{
    if (!flag_start_alone)
        return true;
    if (kill_process(get_ppid(), while_waiting) && end_programs_from(fpath.exe_dir, while_waiting))
        return true;
    console_printf("the host tool is still running: not rolled back.\n");
    return false;
}

pid_t start_rollback_script(const std::string &script, const std::string &previous)
{
    return start_install_script(script.c_str(), "--rollback", fpath.exe_dir, previous.c_str());
}

void stop_pulsing()
{
    if (pulse_timer != 0 && g_main_context_find_source_by_id(nullptr, pulse_timer))
        g_source_remove(pulse_timer);
    pulse_timer = 0;
}

void show_rolled_back()
{
    parse_version_from_config("qmx_version", fpath.config_path, upgrade.current_version, 1);
    const std::string version(without_line_end(upgrade.current_version));
    char line[256];
    snprintf(line, sizeof line, translated(" The installed version is now %s "), version.c_str());
    show_label_text(line);
    set_bar_fraction(1);
    set_bar_text("rolled back");
    describe_button(true);
    set_button_label("upgrade");
}

void show_rollback_end(bool succeeded, const char *words)
{
    stop_pulsing();
    running = false;
    if (succeeded) {
        console_printf("rolled back.\n");
        show_rolled_back();
    } else {
        show_stop_reason(words);
    }
    set_button_sensitive(true);
}

void rollback_ended(GPid pid, gint status, gpointer)
{
    g_spawn_close_pid(pid);
    show_rollback_end(install_succeeded(status), "rollback failed");
}

void stop(const refusal &why, bool can_retry)
{
    say(why);
    show_stop_reason(why.words.c_str());
    set_button_sensitive(can_retry);
}

}  // namespace

int rollback_cb(const std::string &previous)
{
    std::string script;
    road_choice road;
    if (std::optional<refusal> why = refuse_rollback(&script, &road, true)) {
        stop(*why, false);
        return 0;
    }
    set_bar_text("rolling back");
    if (!end_host_tool(widget_refresh)) {
        show_stop_reason("host tool still running");
        set_button_sensitive(true);
        return 0;
    }
    // The wait gave time for the kept installation to change: only the one
    // offered is gone back to.
    if (kept_previous_version(fpath.exe_dir) != previous || refuse_rollback(&script, &road, true)) {
        stop(refuse(kNothingKept, "the previous installation changed: not rolled back.\n"), true);
        return 0;
    }
    running = true;
    if (pulse_timer == 0)
        pulse_timer = g_timeout_add(100, progress_refresh, nullptr);
    // Root checks the document again itself, withdrawal and all.
    if (road.road == install_road::privileged) {
        start_privileged_rollback(road.helper, show_rollback_end);
        return 0;
    }
    const pid_t child = start_rollback_script(script, previous);
    if (child < 0) {
        install_succeeded(-1);
        show_rollback_end(false, "rollback failed");
        return 0;
    }
    g_child_watch_add(child, rollback_ended, nullptr);
    return 0;
}

bool rollback_running()
{
    return running;
}

void wait_for_rollback()
{
    while (running)
        g_main_context_iteration(nullptr, TRUE);
}

int rollback_without_window()
{
    const std::optional<std::string> previous = kept_previous_version(fpath.exe_dir);
    if (!previous) {
        console_printf("no previous installation is kept: nothing to roll back to.\n");
        return 1;
    }
    std::string script;
    road_choice road;
    if (std::optional<refusal> why = refuse_rollback(&script, &road, false)) {
        say(*why);
        return 1;
    }
    if (!end_host_tool(nullptr))
        return 1;
    const pid_t child = start_rollback_script(script, *previous);
    int status = -1;
    if (child >= 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!install_succeeded(child < 0 ? -1 : status)) {
        console_printf("not rolled back.\n");
        return 1;
    }
    console_printf("rolled back to %s.\n", previous->c_str());
    return 0;
}
