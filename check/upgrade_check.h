// Is the server's version newer than the installed one?
#pragma once

#include "upgrade_globals.h"

#include <string>

// Fetches and reads the version document at version_json_url, rereads the
// installed version, prints "last ver : ..., cur ver : ..." and shows the
// outcome in the label. Returns 1 when the server names a newer version,
// 0 otherwise, including every failure.
int check_has_upgrade();

// True when latest sorts after current byte by byte (bytes unsigned, a
// prefix first): "5.7.10" is not newer than "5.7.9", "2.0" is newer than
// "10.0".
bool is_newer_version(const char *latest, const char *current);

// The label's four lines for a newer version.
std::string compose_newer_text(const upgrade_info &info);
