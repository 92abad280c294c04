#include "privileged/root_install.h"

int root_install(const std::string &, const std::string &, int)
{
    return root_install_misused;
}
