// The window's desktop entry and its icons in the hicolor theme, as an
// install or a package lays them out under a prefix.
#pragma once

#include <filesystem>
#include <set>
#include <string>

// Their paths under the prefix ("share/applications/ID.desktop", ...).
std::set<std::string> desktop_files();

// Checks them under prefix: desktop-file-validate finds nothing, the entry
// starts `updater` with the URL and names the window's id, and each icon
// has the size its folder names.
void expect_desktop_files(const std::filesystem::path &prefix, const std::string &updater);
