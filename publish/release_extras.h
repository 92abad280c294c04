// The members of a release that only newer updaters act on: the share of
// installations offered it, and a link to its full notes.
#pragma once

#include "check/release_signature.h"

#include <string>
#include <vector>

typedef struct cJSON cJSON;

struct release_extras {
    std::string rollout = "";  // the share offered the release, "25%"; "" for every installation
    std::string notes = "";    // an https link to the full release notes; "" for none

    bool empty() const { return rollout.empty() && notes.empty(); }
};

// The updater refuses a document whose rollout it cannot read, and drops a
// notes link that is not https: neither is worth publishing. False after
// one line on standard error naming the field.
bool extras_usable(const release_extras &extras);

// The extras as the second signature covers them.
std::vector<signed_extra> signed_extras_of(const release_extras &extras);

// Adds the extras that are given to the document. False when memory ran
// out.
bool add_extras(cJSON *json, const release_extras &extras);
