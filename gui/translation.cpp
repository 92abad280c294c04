#include "gui/translation.h"

#include "common/translatable.h"

#include <libintl.h>
#include <locale.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char domain[] = "upgrade";

// The user's locale, in force only while a text is looked up; none before
// start_translations.
locale_t user_locale = nullptr;

// Words built around one name or number, each with "%s" where it goes and
// no other "%". The builders are far away (upgrade_action.cpp,
// install_road.cpp, download.cpp, ...): what matches none of these is shown
// as it is, in English.
const char *const built_words[] = {
    N_("download failed: %s"),
    N_("only %s can upgrade this installation"),
    N_("cannot save the package in %s"),
    N_("server answered %s"),
    N_("install script may not run: %s"),
    N_(" The version document could not be used: %s "),
    N_(" The installed version is %s "),
};

// A folder only its owner, this user or root, can change: a catalogue is
// read by path, and one planted by another user would speak for us (or, a
// FIFO, hang the window).
bool own_folder(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The translation of `english` when it is `form` with one name or number
// in it; "" when it is not.
std::string fill_built_words(const std::string &english, std::string_view form)
{
    const size_t hole = form.find("%s");
    const std::string_view head = form.substr(0, hole), tail = form.substr(hole + 2);
    if (english.size() <= head.size() + tail.size() || english.compare(0, head.size(), head) != 0 ||
        english.compare(english.size() - tail.size(), tail.size(), tail) != 0)
        return "";
    const std::string inner =
        translated_words(english.substr(head.size(), english.size() - head.size() - tail.size()));
    const std::string own = translated(form.data());
    const size_t own_hole = own.find("%s");
    if (own_hole == std::string::npos)
        return english;
    return own.substr(0, own_hole) + inner + own.substr(own_hole + 2);
}

}  // namespace

void start_translations(const char *exe_dir)
{
    // The toolkit has set every category from the environment; the window's
    // texts keep the user's, nothing else does: a console line with a
    // translated strerror, or a size printed with a decimal comma, would
    // mislead the scripts that read it.
    // Only the category gettext reads: the others may name a locale this
    // machine lacks without costing the translations.
    user_locale = newlocale(LC_MESSAGES_MASK, "", nullptr);
    setlocale(LC_MESSAGES, "C");
    setlocale(LC_NUMERIC, "C");
    setlocale(LC_TIME, "C");
    // An installation carries its catalogues beside the updater, as it does
    // its icon; a packaged updater linked from elsewhere finds the system's.
    const std::string own = std::string(exe_dir) + "/locale";
    if (own_folder(own))
        bindtextdomain(domain, own.c_str());
    bind_textdomain_codeset(domain, "UTF-8");
}

const char *translated(const char *english)
{
    // "" is the catalogue's header, never a text of ours.
    if (!user_locale || !english[0])
        return english;
    locale_t before = uselocale(user_locale);
    const char *text = dgettext(domain, english);
    uselocale(before);
    return text;
}

std::string translated_words(const std::string &english)
{
    const char *own = translated(english.c_str());
    // The catalogue hands back the very pointer it was given when it has no
    // translation.
    if (own != english.c_str())
        return own;
    for (const char *form : built_words)
        if (std::string filled = fill_built_words(english, form); !filled.empty())
            return filled;
    return english;
}
