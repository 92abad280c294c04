#include "upgrade/install_dir.h"

#include "platform/platform.h"
#include "common/translatable.h"
#include "upgrade/install_journal.h"

#include <string>
#include <unistd.h>

std::optional<refusal> refuse_install_dir(const char *exe_dir, const road_choice &road)
{
    const std::string dir(exe_dir);
    if (road.road == install_road::elsewhere)
        return refusal{"cannot write to the installation directory " + dir + ": not installed.\n", road.words()};
    // A road judged earlier may no longer hold.
    if (road.road == install_road::own && !directory_writable(exe_dir))
        return refusal{"cannot write to the installation directory " + dir + ": not installed.\n",
                       N_("installation directory not writable")};
    // One every user may write without the sticky bit never comes here: the
    // install script in it is refused first (test_path_access).
    const uid_t installer = road.road == install_road::privileged ? 0 : geteuid();
    if (std::string why = journal_refusal(exe_dir, installer); !why.empty())
        return refusal{"cannot install into " + dir + ": " + why + ".\n", N_("installation journal refused")};
    return std::nullopt;
}
