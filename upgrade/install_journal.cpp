#include "upgrade/install_journal.h"

#include "common/console.h"
#include "platform/platform.h"
#include "upgrade/script_status.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

bool report_cut_off_install(const char *exe_dir)
{
    const std::string journal = std::string(exe_dir) + "/" + install_journal_name;
    struct stat st;
    if (lstat(journal.c_str(), &st) != 0)
        return false;
    // The script changes config.ini last, so it still names the version from
    // before, and the check offers the upgrade again.
    console_printf("an earlier installation was cut off; the next upgrade, or "
                   "sh upgrade_install.sh --recover %s, finishes or undoes it.\n", exe_dir);
    return true;
}

bool settle_cut_off_install(const char *exe_dir, const char *script_path)
{
    const std::string journal = std::string(exe_dir) + "/" + install_journal_name;
    struct stat st;
    if (lstat(journal.c_str(), &st) != 0)
        return false;
    std::string script;
    if (journal_refusal(exe_dir, geteuid()).empty() && directory_writable(exe_dir) &&
        test_path_access(script_path, &script) == 1) {
        // The script says what it settled; only a failure needs a line of ours.
        pid_t child = start_install_script(script.c_str(), "--recover", exe_dir, "");
        int status = -1;
        while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        install_succeeded(child > 0 ? status : -1);
        if (lstat(journal.c_str(), &st) != 0)
            return true;
    }
    report_cut_off_install(exe_dir);
    return true;
}

std::string journal_refusal(const char *exe_dir, uid_t installer)
{
    const std::string journal = std::string(exe_dir) + "/" + install_journal_name;
    struct stat st;
    if (lstat(journal.c_str(), &st) != 0)
        return errno == ENOENT ? "" : std::string("its ") + install_journal_name + " cannot be examined (" +
                                          strerror(errno) + ")";
    // The script recovers from its own journal only: in a directory others
    // may add names to (sticky, as /tmp), anyone can leave one there.
    if (st.st_uid != installer)
        return std::string("its ") + install_journal_name + " belongs to another user";
    if (!S_ISREG(st.st_mode))
        return std::string("its ") + install_journal_name + " is not a file";
    return "";
}
