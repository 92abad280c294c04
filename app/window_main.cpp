// The window's run, in the module the updater loads when a window opens.
#include "app/paths.h"
#include "app/window_module.h"
#include "check/config_reader.h"
#include "common/console.h"
#include "common/upgrade_globals.h"
#include "delta/base.h"
#include "gui/window.h"
#include "platform/platform.h"
#include "upgrade/install_journal.h"
#include "upgrade/install_record.h"
#include "upgrade/install_script.h"
#include "upgrade/installation_lock.h"
#include "upgrade/rollback_action.h"
#include "upgrade/upgrade_action.h"
#include "upgrade/window_check.h"

#include <curl/curl.h>

extern "C" __attribute__((visibility("default"))) int upgrade_window_main(int argc, char **argv,
                                                                          pid_t parent,
                                                                          int parent_pidfd)
{
    // The module keeps state of its own: the starter as the updater recorded
    // it at start-up, and the command line and paths, read again.
    adopt_parent_process(parent, parent_pidfd);
    if (parse_command_line(argc, argv) != 0 || get_cmd_config_path(&fpath) != 0)
        return -1;
    keep_bases_of(fpath.exe_dir);
    // A second updater of the installation (a double click, a host tool that
    // starts it twice) would remove the first one's download and install
    // over it: it only says so.
    const bool another_at_work = lock_installation(fpath.exe_dir) == installation_lock::taken;
    // Only the updater at work may settle what a cut-off one left: the
    // install script's tidy-up, and the package of an install it did not see
    // end.
    if (another_at_work) {
        report_cut_off_install(fpath.exe_dir);
    } else {
        settle_cut_off_install(fpath.exe_dir, fpath.install_script_path);
        settle_unwatched_install(fpath.config_path, fpath.exe_dir);
    }
    // Going back needs no window, and must not go back under another
    // updater's install.
    if (rollback_only) {
        if (!another_at_work)
            return rollback_without_window();
        console_printf("another updater is at work on this installation: not rolled back.\n");
        return 1;
    }
    parse_version_from_config("qmx_version", fpath.config_path, upgrade.current_version, 1);

    open_toolkit();
    curl_global_init(CURL_GLOBAL_ALL);

    upgrade_init(upgrade_cb);
    if (another_at_work) {
        show_another_at_work();
        run_main_loop();
        return 0;
    }
    check_has_upgrade();
    run_main_loop();
    // A window closed while the install script runs ends the loop; the
    // script goes on, and so does the updater, without a window, until the
    // script has ended and the installed package is kept as the next base.
    wait_for_install();
    wait_for_rollback();
    return 0;
}
