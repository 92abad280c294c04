// The upgrade check: its part without a window and the window's.
#pragma once

#include "check/upgrade_check.h"
#include "upgrade/window_check.h"
