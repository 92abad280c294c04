// How an installation can be upgraded by the user running the updater: in
// place, when they may write it; through the privileged installer, when
// root owns it and the system ships that installer and its polkit action;
// or not at all by this user.
#pragma once

#include <string>

// The polkit action that lets a user run the privileged installer, and the
// file that declares it; its org.freedesktop.policykit.exec.path annotation
// names the installer.
inline constexpr char root_install_action[] = "org.upgrade.root-install";
inline constexpr char root_install_policy_name[] = "org.upgrade.root-install.policy";
// pkexec, by its absolute path.
inline constexpr char pkexec_path[] = "/usr/bin/pkexec";

enum class install_road {
    own,         // the user may write the installation: the install script runs as the user
    privileged,  // root's, with a release key: the privileged installer, after authorization
    elsewhere,   // neither: only `owner` can upgrade it
};

struct road_choice {
    install_road road = install_road::own;
    std::string helper;  // the installer's path, for install_road::privileged
    // Who can upgrade it, for elsewhere: "root", the directory owner's name,
    // "uid N" for an owner without one, or "its owner" when the directory
    // cannot be examined.
    std::string owner;
    // For install_road::elsewhere, the bar's words: "only root can upgrade
    // this installation".
    std::string words() const;
};

// Judges install_dir for the effective user. Privileged needs, beyond a
// directory the user may not write: the directory and every one above it
// root's alone (path_is_trusted for root), a release key at key_path, the
// policy file in settings.polkit_actions_dir root's alone and naming an
// installer that is root's alone and executable, and pkexec. The helper is
// the path the policy names, as written, which is what pkexec matches.
road_choice choose_install_road(const char *install_dir, const std::string &key_path);
