// The updater's window in the test process, read and used as a user would:
// what the label and the bar show, whether the button can be pressed, and
// whether the bar moves.
#pragma once

#include <string>

std::string label_text();
std::string bar_text();
bool button_usable();

double bar_fraction();

// Presses the "upgrade" button; returns once its action has returned and
// an install script it started has ended and its end has been shown (the
// main loop runs meanwhile).
void click_upgrade();

// Presses the "upgrade" button; returns once its action has returned, while
// an install script it started may still run.
void start_upgrade();

// Whether the bar's picture keeps changing while the main loop runs for
// a few tenths of a second: a pulsing bar moves, a stopped one does not.
bool bar_pulsing();
