#include "check/upgrade_check.h"

#include "check/config_reader.h"
#include "check/descriptions.h"
#include "check/expiry.h"
#include "check/release_keys.h"
#include "check/rollout.h"
#include "check/version_document.h"
#include "check/version_fetch.h"
#include "common/console.h"
#include "common/settings.h"
#include "common/translatable.h"

#include <cstring>
#include <string>
#include <variant>
#include <vector>

bool version_document_read = false;
bool installed_version_read = false;
std::string accepted_document_text;

bool is_newer_version(const char *latest, const char *current)
{
    // strcmp compares bytes as unsigned char, exactly the order wanted.
    return strcmp(latest, current) > 0;
}

namespace {

// The keys the document in `upgrade` was accepted under, whether they
// asked for a bound document, and how many of them had to sign it.
std::vector<std::string> kept_document_keys;
bool kept_binding_required = false;
int kept_threshold = 1;

// The keys of this check: the key file is read again each time, as
// config.ini is, so that after an install that brought the next key the
// next check holds documents to it. Whatever was kept from a document
// accepted under other keys, or under a key file that did not ask for the
// binding or as many keys as this one asks for, is not acted on any more.
// A release that brings a new key file was itself held to the current one:
// its package's hash is under the signatures that file's threshold counted,
// so one stolen key cannot install a file that lists only its own.
std::variant<document_rules, refusal> rules_for_check()
{
    release_key_set set = load_release_keys(release_key_path, settings.release_public_key);
    if (set.refused || set.keys != kept_document_keys || set.binding_required > kept_binding_required ||
        set.threshold > kept_threshold)
        version_document_read = false;
    if (set.refused)
        return *std::move(set.refused);
    return rules_under(set, version_json_url);
}

void take_offer(const version_offer &offer, const document_rules &rules, const std::string &text)
{
    accepted_document_text = text;
    strcpy(upgrade.lastest_version, offer.version);
    strcpy(upgrade.url, offer.url);
    // The window shows the description in the user's language where the
    // document has one; offer's texts are cut to fit the field.
    const std::string *own = description_for(offer.descriptions, user_languages(environment_locale()));
    strcpy(upgrade.descriptor, own ? own->c_str() : offer.descriptor);
    expected_package = offer.facts;
    version_document_read = true;
    kept_document_keys = rules.keys;
    kept_binding_required = rules.binding_required;
    kept_threshold = rules.threshold;
}

// A document that cannot be used leaves the earlier values in place, and
// they are compared again; but only until that earlier one expires, or a
// replay of it could be acted on after all.
std::optional<refusal> read_document(const std::string &text, const document_rules &rules)
{
    std::variant<version_offer, refusal> read = read_version_offer(text.c_str(), rules);
    if (const version_offer *offer = std::get_if<version_offer>(&read)) {
        if (!offer->notice.empty())
            console_printf("%s", offer->notice.c_str());
        take_offer(*offer, rules, text);
        return std::nullopt;
    }
    refusal refused = std::get<refusal>(std::move(read));
    say(refused);
    if (version_document_read && has_passed(expected_package.expires)) {
        version_document_read = false;
        refused = refuse("version document expired",
                         "the version json read earlier expired on %s.\n", expected_package.expires);
        say(refused);
    }
    if (version_document_read)
        return std::nullopt;
    return refused;
}

}  // namespace

check_findings read_version_document()
{
    // A key file that cannot be used refuses every document: nothing is
    // fetched, and the label keeps its text.
    std::variant<document_rules, refusal> rules = rules_for_check();
    if (refusal *refused = std::get_if<refusal>(&rules)) {
        say(*refused);
        return {false, *std::move(refused)};
    }
    std::variant<std::string, refusal> fetched = fetch_version_document(version_json_url);
    if (refusal *refused = std::get_if<refusal>(&fetched)) {
        refused->line += "version json is NULL\n";
        say(*refused);
        return {false, *std::move(refused)};
    }
    check_findings found{true,
                         read_document(std::get<std::string>(fetched), std::get<document_rules>(rules))};
    fetched = std::string();
    installed_version_read =
        parse_version_from_config("qmx_version", fpath.config_path, upgrade.current_version, 1) == 0;
    return found;
}

std::string refusal_reason(const refusal &refused)
{
    return refused.words.empty() ? N_("no usable version document") : refused.words;
}

bool newer_version_offered()
{
    return is_newer_version(upgrade.lastest_version, upgrade.current_version) &&
           rollout_offers_here(expected_package.rollout_percent, fpath.exe_dir,
                               upgrade.lastest_version);
}
