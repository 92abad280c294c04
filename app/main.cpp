#include "app/paths.h"
#include "app/window_module.h"
#include "check/quiet_check.h"
#include "common/console.h"
#include "common/upgrade_globals.h"
#include "delta/base.h"
#include "platform/platform.h"
#include "upgrade/install_journal.h"

#include <curl/curl.h>

#include <csignal>

int main(int argc, char **argv)
{
    // A host tool that reads our standard output and has gone, or a server
    // that closes mid-write, must cost a failed write, not the process.
    // libcurl and the toolkit count on it; the install script gets SIGPIPE
    // back at its default.
    signal(SIGPIPE, SIG_IGN);
    remember_parent_process();
    if (int answered = parse_command_line(argc, argv); answered != 0)
        return answered > 0 ? 0 : -1;
    if (get_cmd_config_path(&fpath) != 0) {
        console_printf("upgrade : get cmd config path fail.\n");
        return -1;
    }
    // Asked by a script or a host tool's badge: no window, no display, and
    // nothing written. Nothing here loads the toolkit, which only the
    // window's module links.
    if (check_only) {
        // The installation's base lives in the user's cache, out of the
        // working directory that other installations may share.
        keep_bases_of(fpath.exe_dir);
        report_cut_off_install(fpath.exe_dir);
        curl_global_init(CURL_GLOBAL_ALL);
        return check_without_window();
    }
    return run_window_module(argc, argv);
}
