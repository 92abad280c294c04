// The updater's diagnostics: short English lines on standard output.
#pragma once

#include <string>

// Writes one printf-style diagnostic (the caller supplies the line feed) to
// standard output and flushes it, so that a host tool reading the pipe sees
// each line as it happens.
void console_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// When set, diagnostics are appended here instead of going to standard
// output; tests read what the program said through it.
extern std::string *console_capture;
