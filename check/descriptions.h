// Descriptions in further languages: the keys a document names them by,
// and the languages the user reads, chosen from the environment the way
// gettext chooses a catalogue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A document carries at most this many languages: 64 descriptions of 255
// bytes stay far below the document's size limit.
constexpr size_t description_language_limit = 64;

// One description and the language it is written in.
struct language_description {
    std::string language;  // a language_key: "de", "pt_BR"
    std::string text;
};

// The key of a language, as "de" or "pt_BR": 2 or 3 ASCII letters, then
// optionally "_" or "-" and a region of 2 letters or 3 digits, in any case
// ("pt-br" gives "pt_BR"); "" when text is no such key.
std::string language_key(std::string_view text);

// The environment variables that choose the user's language; null or ""
// when unset.
struct locale_environment {
    const char *language = nullptr;  // LANGUAGE
    const char *lc_all = nullptr;
    const char *lc_messages = nullptr;
    const char *lang = nullptr;
};

// This process's.
locale_environment environment_locale();

// The language keys the user reads, the most wanted first: the locale is
// LC_ALL, else LC_MESSAGES, else LANG; none for the C and POSIX locales,
// else LANGUAGE's colon list when it is set, else the locale itself. Each
// entry gives its key and then its language alone: "de_DE.UTF-8" gives
// "de_DE", "de". Entries that name no language are passed over.
std::vector<std::string> user_languages(const locale_environment &env);

// The text of the first of languages that descriptions has; null when it
// has none of them.
const std::string *description_for(const std::vector<language_description> &descriptions,
                                   const std::vector<std::string> &languages);
