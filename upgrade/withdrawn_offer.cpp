#include "upgrade/withdrawn_offer.h"

#include "check/withdrawn.h"
#include "common/translatable.h"
#include "gui/translation.h"

#include <cstdio>

const char rollback_button_label[] = N_("roll back");

namespace {

std::string label_line(const char *form, const std::string &value)
{
    char line[1024];
    snprintf(line, sizeof line, form, value.c_str());
    return line;
}

}  // namespace

withdrawn_choice choose_withdrawn_way(const std::vector<std::string> &withdrawn,
                                      const char *installed, const char *newest,
                                      bool newer_offered,
                                      const std::optional<std::string> &previous)
{
    withdrawn_choice choice;
    choice.installed = without_line_end(installed);
    if (!is_withdrawn(withdrawn, choice.installed))
        return choice;
    if (newer_offered && !is_withdrawn(withdrawn, newest)) {
        choice.way = withdrawn_way::forward;
        return choice;
    }
    // A kept installation at the very version installed would go back to
    // what the publisher withdrew.
    if (previous && *previous != choice.installed && !is_withdrawn(withdrawn, *previous)) {
        choice.way = withdrawn_way::back;
        choice.previous = *previous;
        return choice;
    }
    choice.way = withdrawn_way::stuck;
    return choice;
}

std::string compose_withdrawn_text(const withdrawn_choice &choice, const std::string &newer_text)
{
    std::string text =
        label_line(translated(" The installed version %s was withdrawn by its publisher\n"),
                   choice.installed);
    switch (choice.way) {
    case withdrawn_way::forward:
        return text + newer_text;
    case withdrawn_way::back:
        return text +
               label_line(translated(" To go back to version %s, click button roll back\n"),
                          choice.previous);
    default:
        return text + translated(" No other version can be installed here for now\n");
    }
}
