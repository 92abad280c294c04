// Why a step gave nothing usable, in a few words for the window.
#pragma once

struct failure_note {
    char text[64] = "";  // fixed room, so that noting can never fail

    // Replaces the note with the formatted words, cut to fit.
    void note(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void clear() { text[0] = '\0'; }
};
