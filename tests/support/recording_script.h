// An install script that records how the updater ran it, in files beside
// itself: "args" (the argument count, $0, $1 and $2, each ended by a NUL),
// "cwd" (its working directory), "received" (a copy of the package it was
// given, which appears whole) and, last, "done".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

extern const char kRecordingScript[];

// Writes the script as DIR/upgrade_install.sh.
void install_recording_script(const std::filesystem::path &dir);

// What the script in dir recorded; false and empty before it ran.
bool script_ran(const std::filesystem::path &dir);
bool script_done(const std::filesystem::path &dir);
std::vector<std::string> script_args(const std::filesystem::path &dir);
std::string script_cwd(const std::filesystem::path &dir);
std::string script_received(const std::filesystem::path &dir);
