/*
 * Checks the optional members of a release and hands them on in two shapes: name and value pairs
 * for signing, and cJSON members for the document. Descriptions first collect as typed;
 * extras_usable then judges them and swaps in normalised keys. The signing and document functions
 * check nothing themselves, so extras_usable has to succeed before they run, on the same object,
 * or unnormalised keys would be signed and published.
 */
#include "publish/release_extras.h"

#include "check/rollout.h"
#include "common/upgrade_globals.h"
#include "publish/command_line.h"
#include "publish/release_checks.h"

#include <cJSON.h>

namespace {

// Each as the updater would show it: a known language once, and a text
// that fits the field whole.
bool descriptions_usable(std::vector<language_description> *descriptions)
{
    if (descriptions->size() > description_language_limit) {
        say_error("at most %zu descriptions, not %zu.\n", description_language_limit, descriptions->size());
        return false;
    }
    // Accepted entries gather aside and replace the caller's list only after the last one passes,
    // so a refusal leaves the list as it was given. Searching them by normalised key catches pt-br
    // after pt_BR, which differ as typed.
    std::vector<language_description> keyed;
    for (const language_description &d : *descriptions) {
        const std::string key = language_key(d.language);
        // One byte of the updater's field is kept for the closing NUL.
        const size_t most = sizeof upgrade.descriptor - 1;
        if (key.empty()) {
            say_error("--description %s: not a language like de, pt_BR or pt-BR.\n", d.language.c_str());
        } else if (description_for(keyed, {key})) {
            say_error("--description %s is given twice.\n", key.c_str());
        } else if (d.text.empty()) {
            say_error("--description %s is empty.\n", key.c_str());
        } else if (d.text.size() > most) {
            say_error("the description %s is %zu bytes; the updater shows at most %zu.\n", key.c_str(),
                      d.text.size(), most);
        } else if (size_t bad = utf8_fault_at(d.text); bad != std::string::npos) {
            // The fault's offset counts from 0 and the message from 1, so offset 0 is shown as
            // byte 1.
            say_error("the description %s is not UTF-8 (byte %zu): the document would not be JSON.\n",
                      key.c_str(), bad + 1);
        } else {
            keyed.push_back({key, d.text});
            continue;
        }
        return false;
    }
    *descriptions = std::move(keyed);
    return true;
}

}  // namespace

bool take_description(const std::string &option, release_extras *extras)
{
    // The first '=' splits, so de=a=b gives the text a=b. An empty text, as in de=, passes here
    // and is refused later by extras_usable.
    const size_t equals = option.find('=');
    if (equals == std::string::npos || equals == 0) {
        say_error("--description needs LANG=TEXT, like de=Neue Symbole.\n");
        return false;
    }
    extras->descriptions.push_back({option.substr(0, equals), option.substr(equals + 1)});
    return true;
}

bool extras_usable(release_extras *extras_in)
{
    const release_extras &extras = *extras_in;
    // Only the verdict is wanted: the number is dropped, and the rollout stays the text that is
    // signed and published.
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
    return descriptions_usable(&extras_in->descriptions);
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

std::vector<signed_extra> signed_descriptions_of(const release_extras &extras)
{
    std::vector<signed_extra> descriptions;
    for (const language_description &d : extras.descriptions)
        descriptions.push_back({d.language, d.text});
    return descriptions;
}

bool add_extras(cJSON *json, const release_extras &extras)
{
    if (!(extras.rollout.empty() || cJSON_AddStringToObject(json, "rollout", extras.rollout.c_str())) ||
        !(extras.notes.empty() || cJSON_AddStringToObject(json, "notes", extras.notes.c_str())))
        return false;
    if (extras.descriptions.empty())
        return true;
    // A null object is noticed inside the loop, which runs at least once because an empty list has
    // returned already.
    cJSON *descriptions = cJSON_AddObjectToObject(json, "descriptions");
    for (const language_description &d : extras.descriptions) {
        if (!descriptions || !cJSON_AddStringToObject(descriptions, d.language.c_str(), d.text.c_str()))
            return false;
    }
    return true;
}
