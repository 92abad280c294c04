// The installation directory as the install script will find it, judged
// before anything is downloaded or the host tool ended: whatever would make
// the script refuse it is told at once.
#pragma once

#include "common/refusal.h"

#include <optional>

// Why exe_dir cannot take an install: the user may not write it, or its
// journal is another user's or not a file. Nothing when it can.
std::optional<refusal> refuse_install_dir(const char *exe_dir);
