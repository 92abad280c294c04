// An installation as root may act on it: the directory and the files the
// privileged installer reads or runs, each root's alone with every
// directory above it, and a release key that signs what may be installed.
#pragma once

#include "check/release_keys.h"

#include <optional>
#include <string>

// The installation's resolved paths and keys.
struct root_installation {
    std::string dir;     // every link resolved
    std::string config;  // its config.ini
    std::string script;  // its upgrade_install.sh, resolved
    release_key_set keys;
};

// The installation at dir (an absolute path) when root alone can change it
// and it has a usable release.pub; else nothing, with the reason in *why
// ("/opt/tool/upgrade_install.sh can be changed by other users").
std::optional<root_installation> judge_root_installation(const std::string &dir, std::string *why);
