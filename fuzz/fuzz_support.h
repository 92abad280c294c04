// What the fuzzers share: a quiet console and invariant checks that libFuzzer
// records as crashes.
#pragma once

#include "common/console.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition) \
    ((condition) ? void() : fuzz_failed(#condition, __FILE__, __LINE__))

[[noreturn]] inline void fuzz_failed(const char *condition, const char *file, int line)
{
    fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, condition);
    abort();
}

// Sends the program's diagnostics of this run to a string, emptied first,
// and returns it.
inline const std::string &quiet_console()
{
    static std::string said;
    said.clear();
    console_capture = &said;
    return said;
}
