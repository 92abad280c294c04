// The journal the sample install script keeps in the installation
// directory while it swaps a release in. Found at start-up, it tells of an
// installation that was cut off (the process killed, the power lost) and
// is not yet finished or undone.
#pragma once

#include <string>
#include <sys/types.h>

// The journal's name in the installation directory.
inline constexpr char install_journal_name[] = ".upgrade-journal";

// Says in one line, when exe_dir holds the journal, that an installation
// was cut off and how it is settled; true when it did. The journal is only
// looked at, never opened.
bool report_cut_off_install(const char *exe_dir);

// At the start of an updater that holds the installation's lock: when
// exe_dir holds a journal of the user's own, the directory is theirs to
// write and the install script at script_path may run, runs `sh SCRIPT
// --recover EXE_DIR` and waits for it, so that an installation cut off,
// in its swap or in its tidy-up after config.ini already names the new
// version, is settled now rather than at an upgrade that may never come.
// Reports it as report_cut_off_install does when the journal is still
// there after. True when a journal was found.
bool settle_cut_off_install(const char *exe_dir, const char *script_path);

// Why the journal in exe_dir would stop every install ("its .upgrade-journal
// belongs to another user", "... is not a file"), or "" when there is none
// or it is a file of `installer`'s own, the user the script runs as (root
// for the privileged installer), which the script settles first. Only
// looked at, never opened.
std::string journal_refusal(const char *exe_dir, uid_t installer);
