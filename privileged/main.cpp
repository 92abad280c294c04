// upgrade-root-install INSTALL_DIR DOCUMENT_URL: the privileged installer,
// started through pkexec by the updater for an installation root owns.
#include "privileged/root_install.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: upgrade-root-install INSTALL_DIR DOCUMENT_URL < HANDOVER\n");
        return root_install_misused;
    }
    return root_install(argv[1], argv[2], STDIN_FILENO);
}
