// Acting on the updater's window from outside, as a user and a window
// manager would: through the X server.
#pragma once

#include <chrono>
#include <string>

using XWindowId = unsigned long;

// Waits until a mapped top-level window with this title exists; 0 on timeout.
XWindowId wait_for_window(const std::string &title,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// True while a window with this title exists.
bool window_exists(const std::string &title);

// Asks the window to close with WM_DELETE_WINDOW, as a window manager's close
// button does.
void close_window(XWindowId window);

// Clicks the primary button at (x, y) inside the window, through XTest.
void click_in_window(XWindowId window, int x, int y);

// Gives the window the keyboard and presses and releases the key named by
// its X keysym ("Return", "space"), through XTest.
void press_key_in_window(XWindowId window, const std::string &key);

// The window's size.
void window_size(XWindowId window, int *width, int *height);

// Where the window's top left corner lies on the screen, and the screen's size.
void window_place(XWindowId window, int *x, int *y, int *screen_width, int *screen_height);

// The window's pixels as the X server holds them now (what a user sees);
// "" when they cannot be read.
std::string window_picture(XWindowId window);

// Whether the window's picture changes within `within`, looked at every
// 50 ms: a bar that pulses is redrawn, a window that does not answer, or
// shows nothing that moves, is not.
bool window_picture_changes(XWindowId window,
                            std::chrono::milliseconds within = std::chrono::milliseconds(600));

// True once the window's picture has stayed the same for `quiet` (a last
// redraw after a state change may still be on its way); false when it still
// changes after `within`.
bool window_picture_settles(XWindowId window,
                            std::chrono::milliseconds quiet = std::chrono::milliseconds(600),
                            std::chrono::milliseconds within = std::chrono::milliseconds(5000));

// Waits for the updater's window and for its size to settle (its label may
// still grow), then clicks its "upgrade" button, which sits in the row just
// above the progress bar at the bottom. Returns the window, or 0.
XWindowId press_upgrade_button(const std::string &title);
