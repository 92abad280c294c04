// "upgrade --check URL": the window's check for a host tool or a script,
// with no display needed.
#pragma once

// Exit statuses of a check without a window.
inline constexpr int check_up_to_date = 0;  // or the newer release is not offered here yet
inline constexpr int check_failed = 1;      // no usable document, or config.ini not read
inline constexpr int check_newer = 2;       // a newer version is offered to this installation
// A newer version is offered, but only another user can install it (see
// install_road::elsewhere).
inline constexpr int check_newer_elsewhere = 3;
// The document withdraws the installed version: the window offers a way
// on or back, or says that there is none.
inline constexpr int check_withdrawn = 4;

// Reads config.ini and the release keys as the window's check does,
// fetches and checks the version document at version_json_url (its
// signature, expiry and rollout), and prints one line, "installed X,
// newest Y", with a reason in brackets when it could not tell, the
// release is held back or someone else must install it ("only root can
// upgrade this installation"), or "withdrawn" after an installed version
// the document withdraws; a withdrawn newest version is never offered.
// Writes no file and opens no display.
// Returns one of the statuses above.
int check_without_window();
