// A private X server for tests that need a display.
#pragma once

#include <string>

// Starts Xvfb on a free display and points DISPLAY at it; returns false when
// it cannot be started. stop_xvfb() ends it.
bool start_xvfb();
void stop_xvfb();

// The DISPLAY value of the running server, e.g. ":5".
std::string xvfb_display();
