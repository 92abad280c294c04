// Where an installation's base and its index live: a folder of its own in
// the user's cache directory, so that neither lands in the user's home and
// two host tools run from one working directory never take each other's.
#pragma once

#include <optional>
#include <string>

// The folder's name for the installation at `resolved` (its path with every
// link resolved): its last component, made safe, then "-" and the first 16
// hex digits of the path's SHA-256.
std::string base_folder_name(const std::string &resolved);

// The user's cache directory as the environment names it: `xdg_cache_home`
// when it is an absolute path, else `home` + "/.cache"; "" when neither
// can be had. Either may be null.
std::string cache_directory_named(const char *xdg_cache_home, const char *home);

// The folder of the installation at installation_dir, with its '/', made
// with mode 0700 where it is missing ($XDG_CACHE_HOME/upgrade/NAME, else
// ~/.cache/upgrade/NAME). An XDG_CACHE_HOME that is relative, not a
// directory or another user's gives way to ~/.cache. Nothing when a
// directory on the way is not the user's own, others may write it, or a
// link or anything else stands at one of the updater's names; one line
// then says which.
std::optional<std::string> open_base_folder(const char *installation_dir);
