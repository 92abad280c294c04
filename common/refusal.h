// Why a step gave nothing usable, said once: the console's line and the
// bar's few words travel as one value, so that the two can never disagree.
#pragma once

#include <cstddef>
#include <string>

// The longest words a refusal carries, in bytes.
inline constexpr size_t refusal_words_limit = 63;

struct refusal {
    std::string line;   // whole lines with their line feeds, for the console; may be ""
    std::string words;  // for the bar: "no connection", "signature refused", ...
};

// A refusal with these words (cut to refusal_words_limit) and the
// formatted line.
refusal refuse(const char *words, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes the refusal's line to the console (see common/console.h).
void say(const refusal &refused);
