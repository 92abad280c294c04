#include "upgrade/privileged_install.h"

void start_privileged_install(const std::string &, const char *, const char *, const chunk_index *)
{
}
