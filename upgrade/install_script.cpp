#include "upgrade/install_script.h"

#include "check/config_reader.h"
#include "check/upgrade_check.h"
#include "common/console.h"
#include "common/fd_io.h"
#include "common/translatable.h"
#include "common/upgrade_globals.h"
#include "delta/base.h"
#include "delta/base_index.h"
#include "gui/bar_state.h"
#include "gui/widgets.h"
#include "platform/platform.h"
#include "upgrade/install_record.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>

unsigned pulse_timer = 0;

namespace {

// The script under way, for the main loop to finish once it ends.
struct running_install {
    bool running = false;
    std::string package;
    std::optional<chunk_index> assembled_by;
};
running_install install;

void stop_pulsing()
{
    // The timer removes itself once the window is gone.
    if (pulse_timer != 0 && g_main_context_find_source_by_id(nullptr, pulse_timer))
        g_source_remove(pulse_timer);
    pulse_timer = 0;
}

// The label once the script has installed: the upgrade just installed is
// offered no more. The version is config.ini's, as the script left it.
void show_installed_version()
{
    parse_version_from_config("qmx_version", fpath.config_path, upgrade.current_version, 1);
    // The notes were of the release on offer, which is now installed.
    show_notes_link("");
    if (!is_newer_version(upgrade.lastest_version, upgrade.current_version)) {
        show_label_text(" The current version is the latest version ");
        return;
    }
    // Its line end would only add an empty line.
    std::string version(upgrade.current_version);
    version.erase(version.find_last_not_of("\r\n") + 1);
    if (version.empty())
        show_label_text(" The installation has finished ");
    else
        show_label_text((" The installed version is " + version + " ").c_str());
}

void finish_install(bool succeeded, const char *words)
{
    if (!succeeded) {
        // A pulsing "uncompress install" would promise work that has stopped.
        show_stop_reason(words);
        return;
    }
    show_installed();
    show_installed_version();
    // The base's index spares the next upgrade a reading of the whole
    // base. After a whole download it is chunked here, with the window
    // still answering; a closed window leaves it to the next upgrade.
    if (keep_base(install.package.c_str()))
        keep_base_index(install.package.c_str(), install.assembled_by ? &*install.assembled_by : nullptr,
                        [] {
                            widget_refresh();
                            return !window_closed();
                        });
}

void install_ended(GPid pid, gint status, gpointer)
{
    g_spawn_close_pid(pid);
    end_install(install_succeeded(status), "install failed");
}

}  // namespace

void begin_install(const char *name, const chunk_index *assembled_by)
{
    install.package = name;
    install.assembled_by = assembled_by ? std::optional<chunk_index>(*assembled_by) : std::nullopt;
    install.running = true;
    if (pulse_timer == 0)
        pulse_timer = g_timeout_add(100, progress_refresh, nullptr);
}

void end_install(bool succeeded, const char *words)
{
    stop_pulsing();
    forget_install();
    // Nothing may unwind through the main loop.
    try {
        finish_install(succeeded, words);
    } catch (...) {
        console_printf("upgrade stopped: out of memory.\n");
    }
    install = {};
}

script_refusal install_script_refusal(const char *path)
{
    struct stat st;
    fd_owner script(open_without_waiting(path, &st));
    if (!script.is_open() && (errno == ENOENT || errno == ENOTDIR))
        return {N_("have no find upgrade file."), false};
    const char *why = !script.is_open()          ? strerror(errno)
                      : !S_ISREG(st.st_mode)     ? N_("not a regular file")
                                                 : N_("other users can change it");
    return {std::string("install script may not run: ") + why, true};
}

void start_install(const char *script, const char *name, const char *version,
                   const chunk_index *assembled_by)
{
    begin_install(name, assembled_by);
    // A package named "--recover" must reach the script as a file, never as
    // one of its options; the name holds no "/", so "./" keeps it in the
    // working directory.
    const std::string package = std::string("./") + name;
    pid_t child = start_install_script(script, package.c_str(), fpath.exe_dir, version);
    if (child < 0) {
        // install_succeeded(-1) names errno's reason before anything else runs.
        end_install(install_succeeded(-1), "install failed");
        return;
    }
    record_install(name, version, child);
    g_child_watch_add(child, install_ended, nullptr);
}

bool install_running()
{
    return install.running;
}

void wait_for_install()
{
    while (install.running)
        g_main_context_iteration(nullptr, TRUE);
}
