#include "upgrade/install_dir.h"

#include "platform/platform.h"
#include "upgrade/install_journal.h"

#include <string>

std::optional<refusal> refuse_install_dir(const char *exe_dir)
{
    const std::string dir(exe_dir);
    if (!directory_writable(exe_dir))
        return refusal{"cannot write to the installation directory " + dir + ": not installed.\n",
                       "installation directory not writable"};
    // One every user may write without the sticky bit never comes here: the
    // install script in it is refused first (test_path_access).
    if (std::string why = journal_refusal(exe_dir); !why.empty())
        return refusal{"cannot install into " + dir + ": " + why + ".\n", "installation journal refused"};
    return std::nullopt;
}
