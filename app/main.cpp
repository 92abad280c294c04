#include "config_reader.h"
#include "console.h"
#include "paths.h"
#include "platform.h"
#include "upgrade_check.h"
#include "upgrade_globals.h"
#include "widgets.h"
#include "window.h"

#include <curl/curl.h>
#include <gtk/gtk.h>

#include <csignal>

int main(int argc, char **argv)
{
    // A host tool that reads our standard output and has gone, or a server
    // that closes mid-write, must cost a failed write, not the process.
    // libcurl and the toolkit count on it; the install script gets SIGPIPE
    // back at its default.
    signal(SIGPIPE, SIG_IGN);
    remember_parent_process();
    if (parse_command_line(argc, argv) != 0)
        return -1;
    if (get_cmd_config_path(&fpath) != 0) {
        console_printf("upgrade : get cmd config path fail.\n");
        return -1;
    }
    parse_version_from_config("qmx_version", fpath.config_path, upgrade.current_version, 1);

    // Toolkit options on our command line are not honoured.
    gtk_init(nullptr, nullptr);
    curl_global_init(CURL_GLOBAL_ALL);

    upgrade_init();
    check_has_upgrade();
    // The window may already be gone: a close handled in the check's event
    // drain must not leave us in a loop without a window.
    if (!window_closed())
        gtk_main();
    return 0;
}
