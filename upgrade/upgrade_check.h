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
// when no document came). A newer release that is not offered to this
// installation yet (a staged rollout) is shown as the latest version; an
// offered one shows its release notes link, when it has one. A usable document clears a reason an earlier
// stop left on the bar. Returns 1 when the server names a newer version, 0
// otherwise, including every failure.
int check_has_upgrade();

// Whether a usable version document has been read in this run.
extern bool version_document_read;

// Whether the last check could read config.ini (a file with no version in
// it counts as read: the installed version is then empty).
extern bool installed_version_read;

// The part of a check that needs no window: reads the release keys, fetches
// and reads the version document into `upgrade` and expected_package (a
// document that cannot be used keeps the last usable one, as
// check_has_upgrade says) and rereads the installed version. False when no
// document came (the key file refused, "version json is NULL"); true once
// one did, usable or not: version_document_read tells. *why is then the
// reason, in the bar's few words, that nothing usable is held ("" when
// something is).
bool read_version_document(const char **why);

// Whether the version in `upgrade` is newer than the installed one and the
// release is offered to this installation (its rollout share, see
// check/rollout.h; a release held back is told of in one line).
bool newer_version_offered();

// True when latest sorts after current byte by byte (bytes unsigned, a
// prefix first): "5.7.10" is not newer than "5.7.9", "2.0" is newer than
// "10.0".
bool is_newer_version(const char *latest, const char *current);

// The label's four lines for a newer version.
std::string compose_newer_text(const upgrade_info &info);
