// The updater's window in the test process, read and used as a user would:
// what the label and the bar show, whether the button can be pressed, and
// whether the bar moves.
#pragma once

#include <string>

std::string label_text();
std::string bar_text();
bool button_usable();

// Presses the "upgrade" button; returns once its action has returned.
void click_upgrade();

// Whether the bar's picture keeps changing while the main loop runs for
// a few tenths of a second: a pulsing bar moves, a stopped one does not.
bool bar_pulsing();
