// The privileged installer's steps, run as root for an installation that
// root owns. It is started by pkexec for a user who may not write the
// installation, so it takes nothing on trust: it reads the installation's
// own key and version, checks the document and the package again itself,
// from copies in a directory only root can reach, and runs the
// installation's install script on its copy with an environment of its own.
#pragma once

#include <string>

struct root_installation;

// Exit statuses; pkexec's own are 126 (the dialog was dismissed) and 127
// (not authorized, or no authentication agent).
inline constexpr int root_install_done = 0;
inline constexpr int root_install_misused = 1;        // not root, or wrong arguments
inline constexpr int root_install_refused_dir = 2;    // the installation is not root's alone
inline constexpr int root_install_refused_doc = 3;    // the document does not hold
inline constexpr int root_install_refused_pkg = 4;    // the package is not the signed one
inline constexpr int root_install_script_failed = 5;  // the install script failed
inline constexpr int root_install_broke = 6;          // its own directory or a copy failed
inline constexpr int root_install_nothing_kept = 7;   // --rollback: no previous installation to go back to

// The line the installer prints once it runs as root and has begun reading,
// which tells the updater that authorization was given.
inline constexpr char root_install_started_line[] = "upgrade-root-install: authorized";

// The whole run: `install_dir` (absolute) and `document_url`, the URL the
// updater fetched the document from, as given on the command line; the
// handover (privileged/handover.h) on input_fd. Prints one line for each
// refusal and lets the install script's output through. Returns one of the
// statuses above.
int root_install(const std::string &install_dir, const std::string &document_url, int input_fd);

// Runs `sh SCRIPT FIRST_ARGUMENT INSTALL_DIR` for inst from work_dir, with
// standard input /dev/null and an environment of our own (a fixed PATH,
// HOME and LC_ALL, and version_entry when not empty): nothing of the
// caller's reaches a root shell. root_install_done, or
// root_install_script_failed with the reason in *why; says nothing itself.
int run_root_script(const root_installation &inst, const std::string &first_argument,
                    const char *work_dir, std::string *why, const std::string &version_entry = "");
