#include "upgrade/upgrade_check.h"

#include "check/config_reader.h"
#include "check/expiry.h"
#include "check/release_keys.h"
#include "check/release_signature.h"
#include "check/rollout.h"
#include "check/version_client.h"
#include "common/console.h"
#include "common/settings.h"
#include "gui/bar_state.h"
#include "gui/widgets.h"

#include <cstring>
#include <vector>

bool version_document_read = false;
bool installed_version_read = false;

bool is_newer_version(const char *latest, const char *current)
{
    // strcmp compares bytes as unsigned char, exactly the order wanted.
    return strcmp(latest, current) > 0;
}

std::string compose_newer_text(const upgrade_info &info)
{
    char text[1024];
    snprintf(text, sizeof text,
             " current version : %s\n"
             " lastest version : %s\n"
             " version description : %s\n"
             " To upgrade, click button upgrade\n",
             info.current_version, info.lastest_version, info.descriptor);
    return text;
}

namespace {

// The keys the document in `upgrade` was accepted under, and whether they
// asked for a bound document.
std::vector<std::string> kept_document_keys;
bool kept_binding_required = false;

// The keys of this check: the key file is read again each time, as
// config.ini is, so that after an install that brought the next key the
// next check holds documents to it. Whatever was kept from a document
// accepted under other keys, or under a key file that did not ask for the
// binding this one asks for, is not acted on any more.
bool load_keys_for_check(document_rules *rules)
{
    release_key_set set = load_release_keys(release_key_path, settings.release_public_key);
    if (set.refused || set.keys != kept_document_keys || set.binding_required > kept_binding_required)
        version_document_read = false;
    rules->keys = std::move(set.keys);
    rules->url = version_json_url;
    rules->binding_required = set.binding_required;
    return !set.refused;
}

}  // namespace

bool read_version_document(const char **why)
{
    // A key file that cannot be used refuses every document: nothing is
    // fetched, and the label keeps its text.
    document_rules rules;
    if (!load_keys_for_check(&rules)) {
        *why = "release key file refused";
        return false;
    }
    std::optional<std::string> text = get_version_jsonstr_from_url(version_json_url);
    if (!text) {
        console_printf("version json is NULL\n");
        *why = last_document_failure();
        return false;
    }
    // A document that cannot be used leaves the earlier values in place, and
    // they are compared again; but only until that earlier one expires, or
    // a replay of it could be acted on after all.
    *why = "";
    if (parse_upgrade_json(text->c_str(), upgrade.lastest_version, upgrade.url,
                           upgrade.descriptor, expected_package, rules) == 0) {
        version_document_read = true;
        kept_document_keys = rules.keys;
        kept_binding_required = rules.binding_required;
    } else if (version_document_read && has_passed(expected_package.expires)) {
        console_printf("the version json read earlier expired on %s.\n", expected_package.expires);
        version_document_read = false;
        *why = "version document expired";
    } else {
        *why = last_document_failure();
    }
    text.reset();
    installed_version_read =
        parse_version_from_config("qmx_version", fpath.config_path, upgrade.current_version, 1) == 0;
    return true;
}

bool newer_version_offered()
{
    return is_newer_version(upgrade.lastest_version, upgrade.current_version) &&
           rollout_offers_here(expected_package.rollout_percent, fpath.exe_dir,
                               upgrade.lastest_version);
}

int check_has_upgrade()
{
    const char *why;
    if (!read_version_document(&why)) {
        show_stop_reason(why);
        return 0;
    }
    console_printf("last ver : %s, cur ver : %s\n", upgrade.lastest_version,
                   upgrade.current_version);
    // With nothing usable read yet there is nothing to compare: "latest"
    // would tell every user that a broken release is all well. The label
    // keeps asking them to check the connection.
    if (!version_document_read) {
        show_stop_reason(why);
        return 0;
    }
    clear_stop_reason();

    // A release this installation is not offered yet reads as no release:
    // the user sees the installation as up to date, and no link.
    if (newer_version_offered()) {
        show_label_text(compose_newer_text(upgrade).c_str());
        show_notes_link(expected_package.notes_url);
        widget_refresh();
        return 1;
    }
    show_notes_link("");
    show_label_text(" The current version is the latest version ");
    return 0;
}
