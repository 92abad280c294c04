// The installation directory as the install script will find it, judged
// before anything is downloaded or the host tool ended: whatever would make
// the script refuse it is told at once.
#pragma once

#include "common/refusal.h"
#include "platform/install_road.h"

#include <optional>

// Why exe_dir cannot take an install by the road judged for it: only
// someone else can upgrade it (install_road::elsewhere, the bar saying
// who), the user may not write it (install_road::own), or its journal is
// not a file of the user the script runs as (root for
// install_road::privileged). Nothing when it can.
std::optional<refusal> refuse_install_dir(const char *exe_dir, const road_choice &road);
