#include "upgrade/upgrade_check.h"

#include "check/config_reader.h"
#include "check/expiry.h"
#include "check/release_signature.h"
#include "check/version_client.h"
#include "common/console.h"
#include "gui/bar_state.h"
#include "gui/widgets.h"

#include <cstring>

bool version_document_read = false;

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

int check_has_upgrade()
{
    std::optional<std::string> text = get_version_jsonstr_from_url(version_json_url);
    if (!text) {
        console_printf("version json is NULL\n");
        show_stop_reason(last_document_failure());
        return 0;
    }
    // A document that cannot be used leaves the earlier values in place, and
    // they are compared again; but only until that earlier one expires, or
    // a replay of it could be acted on after all.
    const char *refused = "";
    if (parse_upgrade_json(text->c_str(), upgrade.lastest_version, upgrade.url,
                           upgrade.descriptor, expected_package, release_public_key) == 0) {
        version_document_read = true;
    } else if (version_document_read && has_passed(expected_package.expires)) {
        console_printf("the version json read earlier expired on %s.\n", expected_package.expires);
        version_document_read = false;
        refused = "version document expired";
    } else {
        refused = last_document_failure();
    }
    text.reset();
    parse_version_from_config("qmx_version", fpath.config_path, upgrade.current_version, 1);
    console_printf("last ver : %s, cur ver : %s\n", upgrade.lastest_version,
                   upgrade.current_version);
    // With nothing usable read yet there is nothing to compare: "latest"
    // would tell every user that a broken release is all well. The label
    // keeps asking them to check the connection.
    if (!version_document_read) {
        show_stop_reason(refused);
        return 0;
    }
    clear_stop_reason();

    if (is_newer_version(upgrade.lastest_version, upgrade.current_version)) {
        show_label_text(compose_newer_text(upgrade).c_str());
        widget_refresh();
        return 1;
    }
    show_label_text(" The current version is the latest version ");
    return 0;
}
