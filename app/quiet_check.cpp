/*
 * Runs one version check and answers with a printed line and an exit status. The document is read
 * first; flags shared through globals then choose between comparing versions and reporting
 * failure. The failure line still names whichever version is known.
 */
#include "app/quiet_check.h"

#include "check/config_reader.h"
#include "common/console.h"
#include "common/upgrade_globals.h"
#include "upgrade/upgrade_check.h"

#include <string>

namespace {

// config.ini's value keeps its line end, which has no place in a line.
std::string shown_installed()
{
    std::string version(upgrade.current_version);
    // For "5.7.3\n" the search gives 4 and the cut falls at 5. With no other characters it gives
    // npos, and npos + 1 wraps to 0, emptying the string.
    version.erase(version.find_last_not_of("\r\n") + 1);
    return version.empty() ? "(none)" : version;
}

}  // namespace

int check_without_window()
{
    const char *why = "";
    if (!read_version_document(&why)) {
        // No document came, so config.ini was not read yet.
        installed_version_read =
            parse_version_from_config("qmx_version", fpath.config_path, upgrade.current_version,
                                      1) == 0;
    } else if (version_document_read && installed_version_read) {
        const bool newer = is_newer_version(upgrade.lastest_version, upgrade.current_version);
        // A held-back release ends with status 0, so a caller waiting for 2 does not act on it.
        if (newer && !newer_version_offered()) {
            console_printf("installed %s, newest %s (not offered to this installation yet)\n",
                           shown_installed().c_str(), upgrade.lastest_version);
            return check_up_to_date;
        }
        console_printf("installed %s, newest %s\n", shown_installed().c_str(),
                       upgrade.lastest_version);
        return newer ? check_newer : check_up_to_date;
    }
    // The fallback read above counts here: a failed fetch can still show the installed version.
    const std::string installed =
        installed_version_read ? shown_installed() : "unknown";
    if (!version_document_read)
        console_printf("installed %s, newest unknown (%s)\n", installed.c_str(),
                       why[0] ? why : "no usable version document");
    else
        console_printf("installed unknown, newest %s (config.ini not read)\n",
                       upgrade.lastest_version);
    return check_failed;
}
