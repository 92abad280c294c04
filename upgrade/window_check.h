// The upgrade check as the window shows it.
#pragma once

#include "common/refusal.h"
#include "common/upgrade_globals.h"
#include "upgrade/withdrawn_offer.h"

#include <string>

// Runs the check (read_version_document, check/upgrade_check.h), prints
// "last ver : ..., cur ver : ..." once a document came and shows the
// outcome in the label. When a document came but nothing usable is held,
// the label says so and why (compose_unusable_text); when none came, the
// label is left alone; the bar says why either way. A newer release that
// is not offered to this installation yet (a staged rollout) is shown as
// the latest version; an offered one shows its release notes link, when it
// has one. A usable document clears a reason an earlier stop left on the
// bar. A newer release that only another user can install
// (install_road::elsewhere) is shown without the invitation to upgrade, the
// button greyed and the bar saying who can. Returns 1 when the server names
// a newer version, 0 otherwise, including every failure. A release the
// document withdraws is never offered; an installed version it withdraws
// is told of in the label (compose_withdrawn_text), with the way on
// (withdrawn_state): a newer release as usual, else going back to the kept
// previous installation, the button then reading "roll back", else
// nothing, the button greyed.
int check_has_upgrade();

// What the last check that read a usable document found about a withdrawn
// installed version.
const withdrawn_choice &withdrawn_state();

// The label's four lines for a newer version; without the last, the
// invitation to press "upgrade", when invite is false.
std::string compose_newer_text(const upgrade_info &info, bool invite = true);

// The label's one line for a document that came and could not be used:
// " The version document could not be used: REASON ", the reason as
// refusal_reason gives it.
std::string compose_unusable_text(const refusal &refused);
