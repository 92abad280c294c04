// The privileged installer's way back, for an installation root owns: the
// previous installation the install script kept is swapped back in only on
// the publisher's signed word that the installed version is bad.
#pragma once

#include <string>

// `upgrade-root-install --rollback INSTALL_DIR DOCUMENT_URL < HANDOVER`,
// the handover holding the document alone. Judges the installation as
// root_install does, holds the document to its keys and URL, and runs
// `sh SCRIPT --rollback INSTALL_DIR` as root only when the document
// withdraws the installed version and a previous installation is kept
// (kept_previous_version) at a version it does not withdraw. Prints one
// line for each refusal and lets the script's output through. Returns one
// of root_install's statuses, root_install_nothing_kept when no previous
// installation may be gone back to.
int root_rollback(const std::string &install_dir, const std::string &document_url, int input_fd);
