// What the window offers an installation whose version the publisher
// withdrew: the newest release when it may be installed, else the previous
// installation the install script kept, else nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

enum class withdrawn_way {
    none,     // the installed version is not withdrawn
    forward,  // a newer release, not withdrawn itself, is offered as usual
    back,     // the kept previous installation, not withdrawn, is offered
    stuck,    // withdrawn, with nowhere to go from here
};

struct withdrawn_choice {
    withdrawn_way way = withdrawn_way::none;
    std::string installed;  // without its line end
    std::string previous;   // for back: the version gone back to
};

// Judges the installed version (config.ini's, its line end allowed)
// against the document's withdrawn list: newer_offered tells whether the
// newest release is newer and offered to this installation, previous the
// kept installation's version (kept_previous_version). Going back is never
// to the installed version itself, nor to a withdrawn one.
withdrawn_choice choose_withdrawn_way(const std::vector<std::string> &withdrawn,
                                      const char *installed, const char *newest,
                                      bool newer_offered,
                                      const std::optional<std::string> &previous);

// The label's lines for each way but none: the installed version named
// withdrawn, then for forward `newer_text` (the usual offer), for back the
// invitation to go back, for stuck that nothing can be done here.
std::string compose_withdrawn_text(const withdrawn_choice &choice, const std::string &newer_text);

// The button's label while going back is offered.
extern const char rollback_button_label[];
