/*
 * Runs one version check for a caller without a window, prints a single line and returns an exit
 * status. read_version_document comes first; the versions, the withdrawn list and
 * installed_version_read are then taken from globals. The cases are tried in order: installed
 * version withdrawn, newer release held back, nothing newer, installable only by someone else,
 * installable here. What fits none of them falls through to the failure line at the end.
 */
#include "check/quiet_check.h"

#include "check/config_reader.h"
#include "check/release_keys.h"
#include "check/upgrade_check.h"
#include "check/withdrawn.h"
#include "common/console.h"
#include "common/upgrade_globals.h"
#include "platform/install_road.h"

#include <string>

namespace {

// config.ini's value keeps its line end, which has no place in a line.
std::string shown_installed()
{
    std::string version(upgrade.current_version);
    // With nothing but line ends, or no text, the search gives npos, and npos + 1 wraps to 0, so
    // all is erased. "1.2\r\n" is cut from index 3.
    version.erase(version.find_last_not_of("\r\n") + 1);
    return version.empty() ? "(none)" : version;
}

}  // namespace

int check_without_window()
{
    const check_findings found = read_version_document();
    if (!found.fetched) {
        // No document came, so config.ini was not read yet.
        installed_version_read =
            parse_version_from_config("qmx_version", fpath.config_path, upgrade.current_version,
                                      1) == 0;
    } else if (!found.refused && installed_version_read) {
        const std::vector<std::string> &withdrawn = expected_package.withdrawn;
        // Tested before any comparison, so a withdrawn installation is reported even when no newer
        // release exists.
        if (is_withdrawn(withdrawn, upgrade.current_version)) {
            console_printf("installed %s (withdrawn), newest %s%s\n", shown_installed().c_str(),
                           upgrade.lastest_version,
                           is_withdrawn(withdrawn, upgrade.lastest_version) ? " (withdrawn)" : "");
            return check_withdrawn;
        }
        // A withdrawn release is as good as none.
        const bool newer = is_newer_version(upgrade.lastest_version, upgrade.current_version) &&
                           !is_withdrawn(withdrawn, upgrade.lastest_version);
        // A release held back returns the same status as being up to date; only the printed line
        // tells them apart.
        if (newer && !newer_version_offered()) {
            console_printf("installed %s, newest %s (not offered to this installation yet)\n",
                           shown_installed().c_str(), upgrade.lastest_version);
            return check_up_to_date;
        }
        // Also reached when the newest release is withdrawn, hence the mark after its version.
        if (!newer) {
            console_printf("installed %s, newest %s%s\n", shown_installed().c_str(), upgrade.lastest_version,
                           is_withdrawn(withdrawn, upgrade.lastest_version) ? " (withdrawn)" : "");
            return check_up_to_date;
        }
        // The privileged installer's road counts as one the user can take:
        // they are asked for authorization then.
        const road_choice road = choose_install_road(fpath.exe_dir, release_key_path);
        if (road.road == install_road::elsewhere) {
            console_printf("installed %s, newest %s (%s)\n", shown_installed().c_str(), upgrade.lastest_version,
                           road.words().c_str());
            return check_newer_elsewhere;
        }
        console_printf("installed %s, newest %s\n", shown_installed().c_str(), upgrade.lastest_version);
        return check_newer;
    }
    // When config.ini was not read, "unknown" keeps the line from claiming "(none)", which means
    // an empty version.
    const std::string installed =
        installed_version_read ? shown_installed() : "unknown";
    // A refusal takes precedence as the reason, even if the installed version could not be read
    // either.
    if (found.refused)
        console_printf("installed %s, newest unknown (%s)\n", installed.c_str(),
                       refusal_reason(*found.refused).c_str());
    else
        console_printf("installed unknown, newest %s (config.ini not read)\n",
                       upgrade.lastest_version);
    return check_failed;
}
