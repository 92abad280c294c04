/*
 * Sorts a wait status into success or one reported failure, for callers with or without a window.
 */
#include "upgrade/script_status.h"

#include "common/console.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>

bool install_succeeded(int status)
{
    // Must come before the macros: -1 is no real wait status, and errno still holds the cause.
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
