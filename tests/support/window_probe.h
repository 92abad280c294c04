// What the real updater's window shows, read in a test through the probe
// module the toolkit loads into it (window_probe.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct WindowState {
    unsigned long tick = 0;  // counts the probe's writes, each from the main loop
    bool window = false;     // the window exists
    std::string label;
    std::string bar;
    double fraction = 0;
    bool button = false;     // the button can be pressed
    std::string notes;       // where the release notes link leads; "" while hidden
    bool resting = false;    // the main loop runs at its top: no handler is under way
    std::string display;     // the toolkit's display: "GdkWaylandDisplay", "GdkX11Display"
    std::string program;     // the program's name, which the toolkit gives the window as its id
};

// Environment entries for a program started by Child: load the probe, which
// writes into `file`.
std::vector<std::string> probe_environment(const std::filesystem::path &file);

// The latest state the probe wrote; nothing before its first write.
std::optional<WindowState> read_probe(const std::filesystem::path &file);

// Waits until the probe shows a state for which `wanted` holds; that state,
// or the last one seen (nothing when none) on timeout.
std::optional<WindowState> wait_for_probe(const std::filesystem::path &file,
                                          const std::function<bool(const WindowState &)> &wanted,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits until the probe shows the main loop at its top in a state written
// after this call: whatever handler ran when it was made (the action of a
// press whose console line the test has seen) has returned, and whatever
// it was going to do is done. That state, or the last one seen on timeout.
std::optional<WindowState> wait_for_rest(const std::filesystem::path &file,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Asks the probe to press the button (once it can be pressed) or to close
// the window, as a click on either does: for a display without XTest.
void ask_probe_to_press(const std::filesystem::path &file);
void ask_probe_to_close(const std::filesystem::path &file);

// For failure messages.
std::string describe(const std::optional<WindowState> &state);
