// Is the server's version newer than the installed one?
#pragma once

#include "common/upgrade_globals.h"

#include <string>

// Reads the release keys (load_release_keys: a key file that cannot be
// used refuses every document, and then nothing is fetched), fetches and
// reads the version document at version_json_url, rereads the installed
// version, prints "last ver : ..., cur ver : ..." and shows the outcome in
// the label; a document that cannot be used compares the last usable one
// again (while the keys are those it was accepted under), and leaves the
// label alone when there is none yet (the bar then says why, as it does
// when no document came). A usable document clears a reason an earlier
// stop left on the bar. Returns 1 when the server names a newer version, 0
// otherwise, including every failure.
int check_has_upgrade();

// Whether a usable version document has been read in this run.
extern bool version_document_read;

// True when latest sorts after current byte by byte (bytes unsigned, a
// prefix first): "5.7.10" is not newer than "5.7.9", "2.0" is newer than
// "10.0".
bool is_newer_version(const char *latest, const char *current);

// The label's four lines for a newer version.
std::string compose_newer_text(const upgrade_info &info);
