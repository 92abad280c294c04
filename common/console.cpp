#include "common/console.h"

#include <cstdarg>
#include <cstdio>

std::string *console_capture = nullptr;

void console_printf(const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (console_capture) {
        try {
            console_capture->append(line);
        } catch (...) {
            // a test that runs out of memory loses a line, nothing more
        }
        return;
    }
    fputs(line, stdout);
    fflush(stdout);
}
