// The updater's shared records, set up as start-up sets them.
#pragma once

#include <filesystem>
#include <string>

// Points the paths at an installation directory (config.ini,
// upgrade_install.sh and release.pub in it, the icon from the source tree)
// and the version document at version_url, after clearing what an earlier
// test left: the version records, the "gui" flag and the pulse timer.
void use_installation(const std::filesystem::path &inst, const std::string &version_url);

// Destroys the updater's window when a test left it open.
void close_updater_window();
