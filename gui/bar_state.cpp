#include "gui/bar_state.h"

#include "common/translatable.h"
#include "gui/widgets.h"

const char installed_text[] = N_("installed");

namespace {
// Whether the bar shows a stop's reason, which the next good check clears.
bool reason_shown = false;
}

void show_stop_reason(const char *reason)
{
    set_bar_fraction(0);
    set_bar_text(reason);
    describe_button(true);
    reason_shown = true;
}

void clear_stop_reason()
{
    if (!reason_shown)
        return;
    set_bar_fraction(0);
    set_bar_text("ready");
    describe_button(false);
    reason_shown = false;
}

void show_installed()
{
    set_bar_fraction(1);
    set_bar_text(installed_text);
    describe_button(true);
    reason_shown = false;
}
