/*
 * Keeps a package from being saved under a name that the installation or the running updater uses,
 * comparing it with a fixed list and the updater's own file name.
 */
#include "download/package_name.h"

#include "common/console.h"
#include "platform/platform.h"

#include <cstdint>

bool package_name_allowed(std::string_view name, std::string_view updater_name)
{
    // The dot test also covers "." and "..".
    if (name.empty() || name.front() == '.')
        return false;
    for (std::string_view taken :
         {"config.ini", "upgrade_install.sh", install_engine_name, window_module_name, "icon"}) {
        if (name == taken)
            return false;
    }
    return name != updater_name;
}

bool check_package_name(const char *name)
{
    // No name at all is the download's to refuse, as for any unusable name.
    if (!*name)
        return true;
    char exe[1024] = "";
    uint32_t size = sizeof exe;
    std::string_view own = executable_path(exe, &size) == 0 ? exe : "upgrade";
    // "/opt/app/upgrade" gives "upgrade"; without a slash, npos + 1 wraps to 0 and the whole name
    // stays.
    own = own.substr(own.rfind('/') + 1);
    if (package_name_allowed(name, own))
        return true;
    console_printf("package name \"%s\" is refused: the installation or the updater uses it.\n",
                   name);
    return false;
}
