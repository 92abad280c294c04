/*
 * Carries a release's optional rollout and notes link from the request into what is signed and
 * what goes into the JSON. prepare_release runs the check first, then takes the list for the
 * second signature; document_text adds the same strings to the document. An empty string counts as
 * not given throughout.
 */
#include "publish/release_extras.h"

#include "check/rollout.h"
#include "publish/command_line.h"

#include <cJSON.h>

bool extras_usable(const release_extras &extras)
{
    int percent;
    if (!extras.rollout.empty() && !parse_rollout_share(extras.rollout, &percent)) {
        say_error("the rollout must be a whole percentage from 0%% to 100%%, like 25%%.\n");
        return false;
    }
    if (!extras.notes.empty() && !notes_link_allowed(extras.notes)) {
        say_error("the notes link must be https://, at most %zu bytes, without spaces or control "
                  "characters.\n", notes_link_limit);
        return false;
    }
    return true;
}

std::vector<signed_extra> signed_extras_of(const release_extras &extras)
{
    std::vector<signed_extra> signed_extras;
    if (!extras.rollout.empty())
        signed_extras.push_back({"rollout", extras.rollout});
    if (!extras.notes.empty())
        signed_extras.push_back({"notes", extras.notes});
    return signed_extras;
}

bool add_extras(cJSON *json, const release_extras &extras)
{
    // An empty field skips its call, so only a failed cJSON add gives false.
    return (extras.rollout.empty() || cJSON_AddStringToObject(json, "rollout", extras.rollout.c_str())) &&
           (extras.notes.empty() || cJSON_AddStringToObject(json, "notes", extras.notes.c_str()));
}
