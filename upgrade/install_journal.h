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

// Why the journal in exe_dir would stop every install ("its .upgrade-journal
// belongs to another user", "... is not a file"), or "" when there is none
// or it is a file of `installer`'s own, the user the script runs as (root
// for the privileged installer), which the script settles first. Only
// looked at, never opened.
std::string journal_refusal(const char *exe_dir, uid_t installer);
