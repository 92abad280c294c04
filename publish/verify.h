// Checking a published release the way the updater will, trusting its
// server no further than the updater does.
#pragma once

#include "check/release_keys.h"

#include <string>

// What the usage shows after "verify", and what --help adds.
extern const char verify_arguments[];
extern const char verify_help[];

// Fetches the version document at url and checks its signature against
// the keys (and that it belongs at url, as the keys' file asks); only a document that passes is
// followed further: its package, held to the signed size, then its hash,
// its VERSION file against the signed version, its chunk index, whether the
// package's server answers range requests, as differential upgrades need,
// and its fine index: there, of the signed size, the package's own, and
// served by range. Prints one line for each finding on
// standard output ("signature : ok", "size : FAILED (...)") and stops at the
// first that fails; what keeps a check from being made goes to standard
// error. Nothing is installed, and the package's temporary directory goes
// on every path, SIGINT, SIGTERM and SIGHUP included. True when all hold.
bool verify_release(const std::string &url, const release_key_set &keys);

// Runs "verify" (argv[0] is "verify"); returns the exit status.
int verify_command(int argc, char **argv);
