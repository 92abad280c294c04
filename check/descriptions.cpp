/*
 * Turns the locale variables into an ordered list of language keys and picks the description that
 * comes first in that order. Only environment_locale touches the process's environment;
 * user_languages works on the struct it is handed. Each entry goes through language_key, which
 * settles case and separator, so description_for can compare by plain equality, provided the
 * descriptions carry keys of the same form.
 */
#include "check/descriptions.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

bool all_of_class(std::string_view text, int (*is_class)(int))
{
    return std::all_of(text.begin(), text.end(),
                       [is_class](char c) { return is_class(static_cast<unsigned char>(c)) != 0; });
}

// isalpha and isdigit follow the locale; a key is ASCII whatever it is.
int is_ascii_letter(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int is_ascii_digit(int c)
{
    return c >= '0' && c <= '9';
}

// "C", "POSIX" and "C.UTF-8" choose no language: gettext then ignores
// LANGUAGE too, and the program speaks as written.
bool is_c_locale(std::string_view locale)
{
    return locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C.");
}

// "de_DE.UTF-8@euro" as a key: the codeset and the modifier choose no
// language.
std::string key_of_locale(std::string_view locale)
{
    return language_key(locale.substr(0, locale.find_first_of(".@")));
}

void add_with_language(const std::string &key, std::vector<std::string> *keys)
{
    if (key.empty())
        return;
    // For "de" the find gives npos and both elements are "de"; the duplicate test then drops the
    // second. "de_DE:de_AT" ends as "de_DE", "de", "de_AT".
    for (const std::string &k : {key, key.substr(0, key.find('_'))}) {
        if (std::find(keys->begin(), keys->end(), k) == keys->end())
            keys->push_back(k);
    }
}

// An empty variable counts as unset, so LC_ALL="" falls through to LC_MESSAGES.
const char *set_or_null(const char *value)
{
    return value && value[0] ? value : nullptr;
}

}  // namespace

std::string language_key(std::string_view text)
{
    const size_t cut = text.find_first_of("_-");
    std::string_view language = text.substr(0, cut);
    // Without the npos test, cut + 1 would wrap to 0 and the whole text would pass for a region.
    std::string_view region = cut == std::string_view::npos ? "" : text.substr(cut + 1);
    if (language.size() < 2 || language.size() > 3 || !all_of_class(language, is_ascii_letter))
        return "";
    // Judged by the separator, not by the region's length: "de_" has an empty region and is
    // refused.
    if (cut != std::string_view::npos &&
        !((region.size() == 2 && all_of_class(region, is_ascii_letter)) ||
          (region.size() == 3 && all_of_class(region, is_ascii_digit))))
        return "";
    std::string key;
    for (char c : language)
        key += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (cut != std::string_view::npos) {
        key += '_';
        for (char c : region)
            key += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return key;
}

// The pointers refer to the environment itself, so a later setenv or unsetenv may invalidate them.
locale_environment environment_locale()
{
    return {getenv("LANGUAGE"), getenv("LC_ALL"), getenv("LC_MESSAGES"), getenv("LANG")};
}

std::vector<std::string> user_languages(const locale_environment &env)
{
    const char *locale = set_or_null(env.lc_all);
    if (!locale)
        locale = set_or_null(env.lc_messages);
    if (!locale)
        locale = set_or_null(env.lang);
    std::vector<std::string> keys;
    if (!locale || is_c_locale(locale))
        return keys;
    if (!set_or_null(env.language)) {
        add_with_language(key_of_locale(locale), &keys);
        return keys;
    }
    std::string_view list = env.language;
    while (!list.empty()) {
        const size_t colon = list.find(':');
        add_with_language(key_of_locale(list.substr(0, colon)), &keys);
        list = colon == std::string_view::npos ? "" : list.substr(colon + 1);
    }
    return keys;
}

const std::string *description_for(const std::vector<language_description> &descriptions,
                                   const std::vector<std::string> &languages)
{
    // Languages form the outer loop so that the user's order decides, not the document's. The
    // result points into descriptions, which must outlive it.
    for (const std::string &language : languages) {
        for (const language_description &d : descriptions) {
            if (d.language == language)
                return &d.text;
        }
    }
    return nullptr;
}
