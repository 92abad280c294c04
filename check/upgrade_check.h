// The upgrade check as far as it needs no window: is the server's version
// newer than the installed one, and is it offered to this installation?
#pragma once

#include "common/refusal.h"
#include "common/upgrade_globals.h"

#include <optional>
#include <string>

// Whether a usable version document has been read in this run.
extern bool version_document_read;

// The document that `upgrade` was read from, byte for byte: the privileged
// installer is handed it and checks it again itself.
extern std::string accepted_document_text;

// Whether the last check could read config.ini (a file with no version in
// it counts as read: the installed version is then empty).
extern bool installed_version_read;

// What one check found.
struct check_findings {
    // A document came, usable or not, and config.ini was read again.
    bool fetched = false;
    // Why nothing usable is held, its line said already; none when an
    // offer is held.
    std::optional<refusal> refused;
};

// Reads the release keys (load_release_keys: a key file that cannot be
// used refuses every document, and then nothing is fetched), fetches and
// reads the version document at version_json_url into `upgrade` and
// expected_package, and rereads the installed version. A document that
// cannot be used leaves the last usable one in place, but only while the
// keys are those it was accepted under (a key file that now asks for bound
// documents holds it to that too) and until it expires. Every refusal's
// line is said as it happens ("version json is NULL" after a failed
// fetch).
check_findings read_version_document();

// Why a check holds nothing usable, in the words the window's label and
// "upgrade --check" both give: the refusal's, or "no usable version
// document" when it has none.
std::string refusal_reason(const refusal &refused);

// Whether the version in `upgrade` is newer than the installed one and the
// release is offered to this installation (its rollout share, see
// check/rollout.h; a release held back is told of in one line).
bool newer_version_offered();

// True when latest sorts after current byte by byte (bytes unsigned, a
// prefix first): "5.7.10" is not newer than "5.7.9", "2.0" is newer than
// "10.0".
bool is_newer_version(const char *latest, const char *current);
