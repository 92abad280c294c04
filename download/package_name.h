// Which names a downloaded package may take in the working directory. The
// working directory is often the installation directory itself, so a name
// chosen by whoever wrote the version document must not land on the
// updater's neighbours or on its own working files.
#pragma once

#include <string_view>

// True when name may be a package's file name: not empty, not beginning
// with "." (the updater's own working files are dot files), and none of
// config.ini, upgrade_install.sh, its engine, icon, or updater_name (the
// updater's own file name).
bool package_name_allowed(std::string_view name, std::string_view updater_name);

// package_name_allowed with the running updater's own file name; prints one
// line naming the refused name and returns false when it is not allowed. An
// empty name passes here: the download refuses it.
bool check_package_name(const char *name);
