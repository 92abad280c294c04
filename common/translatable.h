// Marks a text that the window shows in the user's language but that is
// defined far from the window: the text stays as it is (the console line
// and the tests read it in English), and the catalogues' extraction
// (po/extract.sh) finds it. gui/translation.h translates it where it is shown.
#pragma once

#define N_(text) text
