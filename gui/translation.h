// The window's texts in the user's language. The English texts are the
// message ids; console lines are never translated, for scripts read them.
#pragma once

#include <string>

// Makes the catalogues of the installation's locale/ folder (beside the
// updater) the ones used, or the system's when the installation has none,
// and remembers the user's locale for the window's texts alone: everything
// else (the console's lines, strerror, number formats) stays in "C".
void start_translations(const char *exe_dir);

// The text in the user's language; `english` itself when no catalogue has
// it, or before start_translations.
const char *translated(const char *english);

// A text about to be shown: a catalogue's own, or words built around a
// name or a number ("download failed: HTTP 404", "only root can upgrade
// this installation") with the words they hold translated in turn.
// Anything else comes back as it is.
std::string translated_words(const std::string &english);
