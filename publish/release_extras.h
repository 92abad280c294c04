// The members of a release that only newer updaters act on: the share of
// installations offered it, a link to its full notes, and its description
// in further languages.
#pragma once

#include "check/descriptions.h"
#include "check/release_signature.h"

#include <string>
#include <vector>

typedef struct cJSON cJSON;

struct release_extras {
    std::string rollout = "";  // the share offered the release, "25%"; "" for every installation
    std::string notes = "";    // an https link to the full release notes; "" for none
    std::vector<language_description> descriptions = {};  // keys as given, until extras_usable

    bool empty() const { return rollout.empty() && notes.empty() && descriptions.empty(); }
};

// Takes "LANG=TEXT", as --description gives it, into extras; false after
// one line on standard error when it is not of that form.
bool take_description(const std::string &option, release_extras *extras);

// The updater refuses a document whose rollout it cannot read, and drops a
// notes link that is not https and descriptions it cannot read: none is
// worth publishing. Normalises the descriptions' keys ("pt-br" to "pt_BR").
// False after one line on standard error naming the field.
bool extras_usable(release_extras *extras);

// The extras as the second signature covers them.
std::vector<signed_extra> signed_extras_of(const release_extras &extras);

// The descriptions as the second signature covers them.
std::vector<signed_extra> signed_descriptions_of(const release_extras &extras);

// Adds the extras that are given to the document. False when memory ran
// out.
bool add_extras(cJSON *json, const release_extras &extras);
