#include "upgrade/window_check.h"

#include "check/release_keys.h"
#include "check/upgrade_check.h"
#include "check/withdrawn.h"
#include "common/console.h"
#include "gui/bar_state.h"
#include "gui/translation.h"
#include "gui/widgets.h"
#include "platform/install_road.h"
#include "upgrade/withdrawn_offer.h"

#include <cstdio>

namespace {

withdrawn_choice last_choice;

// One line of the label: the translated form, with value in its "%s".
std::string label_line(const char *form, const char *value)
{
    char line[1024];
    snprintf(line, sizeof line, form, value);
    return line;
}

}  // namespace

std::string compose_newer_text(const upgrade_info &info, bool invite)
{
    // Line by line, so that a catalogue translates each without the others.
    return label_line(translated(" current version : %s\n"), info.current_version) +
           label_line(translated(" lastest version : %s\n"), info.lastest_version) +
           label_line(translated(" version description : %s\n"), info.descriptor) +
           (invite ? translated(" To upgrade, click button upgrade\n") : "");
}

std::string compose_unusable_text(const refusal &refused)
{
    return " The version document could not be used: " + refusal_reason(refused) + " ";
}

int check_has_upgrade()
{
    // Only a document read now may send the installation back.
    last_choice = {};
    const check_findings found = read_version_document();
    if (!found.fetched) {
        show_stop_reason(found.refused->words.c_str());
        return 0;
    }
    console_printf("last ver : %s, cur ver : %s\n", upgrade.lastest_version,
                   upgrade.current_version);
    // With nothing usable held there is nothing to compare: "latest" would
    // tell every user that a broken release is all well, and the initial
    // text would send them to check a connection that works.
    if (found.refused) {
        set_button_label("upgrade");
        show_notes_link("");
        show_label_text(compose_unusable_text(*found.refused).c_str());
        show_stop_reason(found.refused->words.c_str());
        return 0;
    }
    clear_stop_reason();

    // A release this installation is not offered yet reads as no release:
    // the user sees the installation as up to date, and no link. Nor is a
    // release the publisher withdrew ever offered.
    const std::vector<std::string> &withdrawn = expected_package.withdrawn;
    const bool offered = newer_version_offered() && !is_withdrawn(withdrawn, upgrade.lastest_version);
    // The kept installation is looked at only for a withdrawn one.
    const bool installed_withdrawn = is_withdrawn(withdrawn, upgrade.current_version);
    last_choice = choose_withdrawn_way(withdrawn, upgrade.current_version, upgrade.lastest_version,
                                       offered,
                                       installed_withdrawn ? kept_previous_version(fpath.exe_dir)
                                                           : std::nullopt);
    set_button_label(last_choice.way == withdrawn_way::back ? rollback_button_label : "upgrade");
    if (last_choice.way == withdrawn_way::back || last_choice.way == withdrawn_way::stuck) {
        show_notes_link("");
        show_label_text(compose_withdrawn_text(last_choice, "").c_str());
        if (last_choice.way == withdrawn_way::stuck)
            set_button_sensitive(false);
        return 0;
    }
    if (offered) {
        // The user learns of the release, but is not invited to do what
        // only someone else can.
        const road_choice road = choose_install_road(fpath.exe_dir, release_key_path);
        const bool can_install = road.road != install_road::elsewhere;
        const std::string newer_text = compose_newer_text(upgrade, can_install);
        show_label_text(last_choice.way == withdrawn_way::forward
                            ? compose_withdrawn_text(last_choice, newer_text).c_str()
                            : newer_text.c_str());
        show_notes_link(expected_package.notes_url);
        if (!can_install) {
            set_button_sensitive(false);
            show_stop_reason(road.words().c_str());
        }
        widget_refresh();
        return 1;
    }
    show_notes_link("");
    show_label_text(" The current version is the latest version ");
    return 0;
}

const withdrawn_choice &withdrawn_state()
{
    return last_choice;
}
