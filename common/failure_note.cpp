/*
 * Formats a short reason into the fixed buffer, keeping at most 63 characters.
 */
#include "common/failure_note.h"

#include <cstdarg>
#include <cstdio>

void failure_note::note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
}
