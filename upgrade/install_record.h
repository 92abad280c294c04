// What an install under way leaves for the next start, in case this
// updater does not see it end: killed while the script ran, or the install
// finished later by `upgrade_install.sh --recover`. The next start then
// keeps the package as the base of the next upgrade once the installation
// is proven to hold it, as this updater would have done.
#pragma once

#include <sys/types.h>

// The record's name, in the folder the bases are kept in.
inline constexpr char install_record_name[] = ".upgrade-installing";

// Records that the script `script` (its process) installs version from
// the package `name` in the working directory: the package's path, size
// and SHA-256. Written to the disk before it returns; false, after one
// line, when it cannot be (the install goes on without it).
bool record_install(const char *name, const char *version, pid_t script);

// The install's end was seen: its record goes.
void forget_install();

// At start-up, for an install whose end no updater saw: once its script
// has ended and no journal tells of a cut-off run, the package is kept as
// the next base when config.ini names the recorded version and the file
// is still the one recorded (its size and SHA-256), with a line saying so;
// a package that is not proven stays where it is, no base. Either way the
// record goes, also when it is not one of ours to read.
void settle_unwatched_install(const char *config_path, const char *exe_dir);
