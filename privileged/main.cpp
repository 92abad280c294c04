// upgrade-root-install [--rollback] INSTALL_DIR DOCUMENT_URL < HANDOVER:
// the privileged installer, started through pkexec by the updater for an
// installation root owns.
#include "privileged/root_install.h"
#include "privileged/root_rollback.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    // Nothing of the caller's may steer root: pkexec clears most of the
    // environment, root starting us by hand would not, and descriptors
    // beyond the standard three are nobody's business here.
    clearenv();
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    close_range(3, ~0U, 0);
    // An updater that goes away mid-handover costs a failed write, not a
    // half-done run.
    signal(SIGPIPE, SIG_IGN);
    if (argc == 4 && strcmp(argv[1], "--rollback") == 0)
        return root_rollback(argv[2], argv[3], STDIN_FILENO);
    if (argc != 3) {
        fprintf(stderr, "usage: upgrade-root-install [--rollback] INSTALL_DIR DOCUMENT_URL < HANDOVER\n");
        return root_install_misused;
    }
    return root_install(argv[1], argv[2], STDIN_FILENO);
}
