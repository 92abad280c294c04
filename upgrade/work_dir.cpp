/*
 * Gates downloading on one stat of the current directory, failing closed with a printed reason.
 */
#include "upgrade/work_dir.h"

#include "common/console.h"

#include <sys/stat.h>
#include <unistd.h>

bool check_working_directory()
{
    struct stat st;
    // A failed stat leaves st unfilled, so it must return before the check below.
    if (stat(".", &st) != 0) {
        console_printf("cannot examine the working directory: nothing downloaded.\n");
        return false;
    }
    if (!directory_is_private(st, geteuid())) {
        console_printf("the working directory can be written by other users: nothing downloaded.\n");
        return false;
    }
    return true;
}
