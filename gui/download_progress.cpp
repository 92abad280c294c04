#include "gui/download_progress.h"

#include "gui/translation.h"
#include "gui/widgets.h"

#include <algorithm>
#include <cstdio>

std::string progress_text(double now, double total)
{
    if (total <= 0)
        return translated("download");
    // The product first: 29 of 100 bytes is 29 %, not 28.
    int percent = static_cast<int>(std::min(100.0, 100.0 * now / total));
    char text[64];
    snprintf(text, sizeof text, translated("download %2d%%"), percent);
    return text;
}

int progress_callback(void *, double dltotal, double dlnow, double, double)
{
    if (window_closed())
        return 1;
    if (dlnow == 0)
        return 0;
    pulse_bar();
    if (dltotal > 0)
        set_bar_fraction(std::min(1.0, dlnow / dltotal));
    try {
        set_bar_text(progress_text(dlnow, dltotal).c_str());
    } catch (...) {
        // Out of memory for a dozen bytes: the bar keeps its last text.
    }
    widget_refresh();
    return window_closed() ? 1 : 0;
}
