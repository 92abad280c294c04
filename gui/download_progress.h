// The package download's progress on the window's bar.
#pragma once

#include <string>

// The download's progress report (see download_progress_fn): shows
// "download NN%" on the bar and handles pending events once data has
// arrived; before that the window is left alone. Returns 0 to go on,
// non-zero to abandon the download once the window is closed.
int progress_callback(void *data, double dltotal, double dlnow, double ultotal, double ulnow);

// The bar's text for `now` of `total` bytes ("download  5%"), or "download"
// when the total is unknown.
std::string progress_text(double now, double total);
