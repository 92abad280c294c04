#include "common/refusal.h"

#include "common/console.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

refusal refuse(const char *words, const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The bar's room, as it has always been: a long libcurl text is cut.
    std::string few(words);
    few.resize(std::min<size_t>(few.size(), refusal_words_limit));
    return {n < 0 ? "" : line, std::move(few)};
}

void say(const refusal &refused)
{
    if (!refused.line.empty())
        console_printf("%s", refused.line.c_str());
}
